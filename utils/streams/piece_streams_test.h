// Streams for tests of stacked streams: each moves bytes in pieces of random size (1 to
// max_piece), buffered or not, and the output ones can refuse everything after a limit.
#pragma once
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "utils/streams/ut_stream.h"

namespace piece_streams {

using Bytes = std::vector<unsigned char>;

inline Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes v(n);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
}

// Text-like bytes that compress: words from a small vocabulary, numbers, some noise.
inline Bytes mixed_text(size_t n, uint32_t seed) {
    static const char* const words[] = {"select", "from", "where", "table", "row", "log", "commit",
                                        "insert", "update", "value", "null", "index", "page"};
    std::mt19937 gen(seed);
    Bytes v;
    v.reserve(n + 16);
    while (v.size() < n) {
        uint32_t r = gen();
        if (r % 10 == 0) {
            for (int k = 0; k < 6; ++k) v.push_back(static_cast<unsigned char>(gen()));
        } else if (r % 10 < 3) {
            for (char c : std::to_string(r % 100000)) v.push_back(static_cast<unsigned char>(c));
        } else {
            for (const char* w = words[r % 13]; *w; ++w) v.push_back(static_cast<unsigned char>(*w));
        }
        v.push_back(r % 7 == 0 ? '\n' : ' ');
    }
    v.resize(n);
    return v;
}

class Pieces {
  public:
    Pieces(size_t max_piece, uint32_t seed) : max_(std::max<size_t>(max_piece, 1)), gen_(seed) {}
    size_t next() { return 1 + gen_() % max_; }

  private:
    size_t max_;
    std::mt19937 gen_;
};

// Unbuffered input: each get delivers at most one random piece.
class PieceIStream : public UTIStream {
  public:
    PieceIStream(const Bytes& data, size_t max_piece, uint32_t seed) : data_(data), pieces_(max_piece, seed) {}
    uint64_t do_get(unsigned char* buffer, uint64_t n) override {
        if (eof) return 0;
        if (pos_ == data_.size()) {
            set_eof();
            return 0;
        }
        size_t k = std::min<size_t>({n, pieces_.next(), data_.size() - pos_});
        std::copy_n(data_.data() + pos_, k, buffer);
        pos_ += k;
        return k;
    }
    size_t consumed() const { return pos_; }

  private:
    const Bytes& data_;
    Pieces pieces_;
    size_t pos_ = 0;
};

// Buffered input: windows of random size over the data.
class WindowIStream : public UTBufferedIStream {
  public:
    WindowIStream(const Bytes& data, size_t max_piece, uint32_t seed) : data_(data), pieces_(max_piece, seed) {
        cursor = end = data_.data();
    }
    void refill() override {
        size_t pos = static_cast<size_t>(end - data_.data());
        if (pos == data_.size()) {
            set_eof();
            return;
        }
        cursor = end;
        end = cursor + std::min(pieces_.next(), data_.size() - pos);
    }
    size_t consumed() const { return eof ? data_.size() : static_cast<size_t>(cursor - data_.data()); }

  private:
    const Bytes& data_;
    Pieces pieces_;
};

// Unbuffered output into a vector: takes at most one random piece per put, and nothing (eof)
// once `limit` bytes have been taken.
class PieceOStream : public UTOStream {
  public:
    PieceOStream(size_t max_piece, uint32_t seed, size_t limit = SIZE_MAX) : pieces_(max_piece, seed), limit_(limit) {}
    uint64_t do_put(const unsigned char* bytes, uint64_t n) override {
        if (eof) return 0;
        if (n == 0) return 0;
        size_t k = std::min<size_t>({n, pieces_.next(), limit_ - data.size()});
        if (k == 0) {
            set_eof();
            return 0;
        }
        data.insert(data.end(), bytes, bytes + k);
        return k;
    }
    Bytes data;

  private:
    Pieces pieces_;
    size_t limit_;
};

// Buffered output into a vector through windows of random size. It stores at most `limit`
// bytes: a hand-over (make_room, flush) that does not fit stores what fits and sets eof, as a
// buffered file stream on a full disk would.
class WindowOStream : public UTBufferedOStream {
  public:
    WindowOStream(size_t max_piece, uint32_t seed, size_t limit = SIZE_MAX)
        : pieces_(max_piece, seed), limit_(limit), buffer_(max_piece) {
        open_window();
    }
    ~WindowOStream() override { hand_over(); }
    void make_room() override {
        hand_over();
        if (!eof) open_window();
    }
    bool flush() override {
        hand_over();
        return eof == 0;
    }
    Bytes data;

  private:
    void open_window() {
        cursor = buffer_.data();
        end = cursor + std::min(pieces_.next(), buffer_.size());
    }
    void hand_over() {
        if (eof || !cursor) return;
        size_t k = static_cast<size_t>(cursor - buffer_.data());
        size_t fit = std::min(k, limit_ - data.size());
        data.insert(data.end(), buffer_.data(), buffer_.data() + fit);
        cursor = buffer_.data();
        if (fit < k) set_eof();
    }
    Pieces pieces_;
    size_t limit_;
    Bytes buffer_;
};

}  // namespace piece_streams
