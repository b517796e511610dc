/*
 * Reads and writes run-length coded bit strings word by word, and copies ranges between them
 * without expanding long runs. The reader keeps the unread part of its current group in the
 * control word and counts it down, run first and then literals. The writer collects a group in its
 * own control word and literal buffer, and sends it out when the next word no longer fits. A
 * caller therefore has to finish with FlushGroup, or the last group is lost. The free functions at
 * the end build single words from other sources.
 */
#include "dbtools/log/bitstring.h"

#include <algorithm>
#include <cstring>

namespace {

// The run length has 25 bits (7 to 31) of the control word, so a longer run must be split over
// several groups.
constexpr uint32_t MAX_RUN = 0x1FFFFFFu;
constexpr uint32_t ONES = 0x40u;

// Assembles the value byte by byte, so the result does not depend on the host's byte order. A
// short read leaves *v as it was.
bool get_u32(UTIStream& in, uint32_t* v) {
    uint8_t b[4];
    if (in.get_all(b, 4) != 4) return false;
    *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

// A word in bit order (bit 0 of the string in bit 31) and back.
uint32_t bit_order(uint32_t word) {
    uint8_t b[4];
    std::memcpy(b, &word, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
uint32_t word_of(uint32_t bits) {
    uint8_t b[4] = {uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
    uint32_t w;
    std::memcpy(&w, b, 4);
    return w;
}
// Keeps the first bits of the string within the word and clears the rest: with bits = 8 the mask
// is 0xFF000000 and the first stored byte survives. Zero is handled apart because a shift by 32 is
// undefined.
uint32_t keep_first(uint32_t word, uint32_t bits) {
    if (bits >= 32) return word;
    uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    return word_of(bit_order(word) & mask);
}

}  // namespace

InputBitString::InputBitString(UTIStream& in) : in_(in) {
    if (!get_u32(in_, &bit_count_)) {
        bit_count_ = 0;
        ended_ = 1;
        return;
    }
    // The sum is made in 64 bits because a count near 2^32 would wrap. 33 bits give 2 words, and
    // the largest count gives 2^27, which fits the signed field.
    words_left_ = static_cast<int32_t>((uint64_t(bit_count_) + 31) / 32);
    if (words_left_ == 0 || !get_u32(in_, &control_)) ended_ = 1;
}

bool InputBitString::next_control() {
    if (get_u32(in_, &control_)) return true;
    // A failed read would otherwise leave the old control word in place; zero makes the reader
    // report no run and no literals.
    control_ = 0;
    ended_ = 1;
    return false;
}

// Takes one word off the current group. Control 0x183 is a run of 3 and 3 literals: it goes 0x103,
// 0x83, 0x03 for the zeros, then 2, 1, 0 for the literals. Once both parts are used up the loop
// loads the next control word, passing over empty groups.
bool InputBitString::ReadWordNoSwap(uint32_t* word) {
    *word = 0;
    if (ended_) return false;
    if (--words_left_ < 0) {
        ended_ = 1;
        return false;
    }
    for (;;) {
        if (control_ >= 128) {
            control_ -= 128;
            *word = (control_ & ONES) ? ~uint32_t(0) : 0;
            break;
        }
        if (control_ & 0x3Fu) {
            uint8_t b[4];
            if (in_.get_all(b, 4) != 4) {
                ended_ = 1;
                return false;
            }
            std::memcpy(word, b, 4);
            control_ -= 1;
            break;
        }
        if (!next_control()) return false;
    }
    // Set along with the last word, so while ended_ is 0 at least one word is left. Skip relies on
    // this when it casts words_left_ to unsigned.
    if (words_left_ == 0) ended_ = 1;
    return true;
}

size_t InputBitString::ReadWords(uint8_t* buffer, size_t n) {
    size_t done = 0;
    uint32_t w;
    while (done < n && ReadWordNoSwap(&w)) std::memcpy(buffer + 4 * done++, &w, 4);
    return done;
}

// Moves over as much of a run or of a group's literals as it can in one step. Runs need no stream
// access; literals are skipped as 4 bytes each.
uint32_t InputBitString::Skip(uint32_t n) {
    while (n > 0 && !ended_) {
        uint32_t k;
        if (control_ >= 128) {
            k = std::min({control_ >> 7, n, uint32_t(words_left_)});
            control_ -= k * 128;
        } else if (control_ & 0x3Fu) {
            k = std::min({control_ & 0x3Fu, n, uint32_t(words_left_)});
            // If the stream falls short, this step is not taken off n, so its words count as not
            // skipped.
            if (in_.skip(4ull * k) != 4ull * k) {
                ended_ = 1;
                break;
            }
            control_ -= k;
        } else {
            // The result can be ignored: a failure sets ended_, which stops the loop.
            next_control();
            continue;
        }
        n -= k;
        words_left_ -= static_cast<int32_t>(k);
        if (words_left_ <= 0) ended_ = 1;
    }
    return n;
}

void OutputBitString::FlushGroup() {
    // A group with neither run nor literals, even with the ones bit set, writes nothing.
    if (control_ == 0 || control_ == ONES) {
        control_ = 0;
        return;
    }
    uint8_t b[4] = {uint8_t(control_), uint8_t(control_ >> 8), uint8_t(control_ >> 16),
                    uint8_t(control_ >> 24)};
    uint32_t literals = control_ & 0x3Fu;
    // After a failure good_ stays false, though later groups are still attempted.
    if (out_.put_all(b, 4) != 4 || out_.put_all(literals_, 4ull * literals) != 4ull * literals) good_ = false;
    control_ = 0;
}

void OutputBitString::add_run(uint32_t n, bool ones) {
    uint32_t run = control_ >> 7;
    bool other_kind = run > 0 && ((control_ & ONES) != 0) != ones;
    // Within a group the run comes before the literals, so a run that follows literals, or one of
    // the other kind, must start a new group.
    if ((control_ & 0x3Fu) != 0 || other_kind) FlushGroup();
    if ((control_ >> 7) == 0) control_ = 0;  // an empty group takes the new kind
    if (ones) control_ |= ONES;
    while (n > 0) {
        // Fills the group up to MAX_RUN and carries the rest over: 2^25 words from an empty group
        // become one run of 33554431 and one of 1.
        uint32_t room = MAX_RUN - (control_ >> 7);
        uint32_t k = std::min(room, n);
        control_ += k << 7;
        n -= k;
        if (n > 0) {
            FlushGroup();
            control_ = ones ? ONES : 0;
        }
    }
}

void OutputBitString::WriteZeros(uint32_t n) {
    add_run(n, false);
}

void OutputBitString::WriteOnes(uint32_t n) {
    add_run(n, true);
}

void OutputBitString::WriteWord(uint32_t word) {
    if (word == 0) return WriteZeros(1);
    if (word == ~uint32_t(0)) return WriteOnes(1);
    uint32_t l = control_ & 0x3Fu;
    literals_[l] = word;
    control_ += 1;
    // The literal count has six bits and literals_ has 63 slots, so a full group goes out at once
    // and l stays below 63.
    if (l + 1 == 63) FlushGroup();
}

uint32_t OutputBitString::WriteLiterals(InputBitString& in, uint32_t n) {
    uint32_t k = std::min(in.literals_left(), n);
    uint32_t w;
    for (uint32_t i = 0; i < k; ++i) {
        if (!in.ReadWordNoSwap(&w)) return n;
        WriteWord(w);
        --n;
    }
    return n;
}

// A word that begins a run in the reader is copied together with the rest of that run in one step.
// Any other word is written singly, followed by the literals left in its group; the reader's run
// is used up by then, so those literals are the next words.
uint32_t OutputBitString::CopyIBS_words(InputBitString& in, uint32_t n) {
    uint32_t w;
    while (n > 0) {
        if (!in.ReadWordNoSwap(&w)) break;
        --n;
        bool run_word = w == 0 || w == ~uint32_t(0);
        if (run_word && in.run_words() > 0 && in.run_is_ones() == (w != 0)) {
            // The control word may promise more words than the bit count allows, hence the limit
            // by words_left_.
            uint32_t k = std::min({in.run_words(), n, uint32_t(std::max(in.words_left_, 0))});
            add_run(1 + k, w != 0);
            in.Skip(k);
            n -= k;
        } else {
            WriteWord(w);
            n = WriteLiterals(in, n);
        }
    }
    return n;
}

uint32_t OutputBitString::CopyIBS(InputBitString& in, uint32_t bits) {
    uint32_t left = CopyIBS_words(in, bits / 32);
    if (left) return left * 32 + bits % 32;
    if (bits % 32 == 0) return 0;
    uint32_t w;
    if (!in.ReadWordNoSwap(&w)) return bits % 32;
    // Bits past the requested end are cleared, so the copy does not carry over neighbouring bits
    // of the source.
    WriteWord(keep_first(w, bits % 32));
    return 0;
}

uint32_t OutputBitString::CopyIBS(InputBitString& in, uint32_t start, uint32_t bits) {
    if (in.Skip(start / 32) != 0) return bits;
    uint32_t s = start % 32;
    // An aligned start takes the plain copy, because 32 - s below would be a shift by 32.
    if (s == 0) return CopyIBS(in, bits);
    uint32_t a, b;
    if (!in.ReadWordNoSwap(&a)) return bits;
    while (bits > 0) {
        bool have_b = in.ReadWordNoSwap(&b);
        if (!have_b) {
            // Only the rest of a is left.
            if (bits > 32 - s) return bits;
            WriteWord(keep_first(word_of(bit_order(a) << s), bits));
            return 0;
        }
        // Joins the unused end of a with the first s bits of b. With s = 4, 0x12345678 and
        // 0x9ABCDEF0 give 0x23456789.
        uint32_t o = word_of(bit_order(a) << s | bit_order(b) >> (32 - s));
        if (bits < 32) {
            WriteWord(keep_first(o, bits));
            return 0;
        }
        bool run_word = (o == 0 || o == ~uint32_t(0)) && o == b;
        if (run_word && in.run_words() > 0 && in.run_is_ones() == (o != 0)) {
            // bits is at least 32 here, so the subtraction cannot wrap. The skipped words equal b,
            // which is why b can still serve as the next a.
            uint32_t k = std::min({in.run_words(), bits / 32 - 1, uint32_t(std::max(in.words_left_, 0))});
            add_run(1 + k, o != 0);
            in.Skip(k);
            bits -= 32 * (1 + k);
        } else {
            WriteWord(o);
            bits -= 32;
        }
        a = b;
    }
    return 0;
}

uint32_t bitstring_max_serialization_length(uint32_t bits) {
    // The worst case is a control word and a literal for every word, 8 bytes each, after the
    // 4-byte count: 33 bits give 2 * 8 + 4 = 20.
    return (((bits + 31ull) / 4) & ~7ull) + 4;
}

uint32_t readu32_u64(uint64_t& source, uint32_t& pos, uint32_t limit) {
    uint32_t value = 0;
    for (uint32_t taken = 0; pos < limit && taken < 32; ++taken, ++pos) {
        value |= static_cast<uint32_t>(source >> 63) << (31 - taken);
        source <<= 1;
    }
    return value;
}

uint32_t readu32_str(UTIStream& in, uint32_t& error, uint32_t& word, uint32_t& pos, uint32_t limit) {
    word = 0;
    uint32_t n = 0;
    unsigned char c;
    // The limits are tested before get, so no character past them is consumed.
    while (pos < limit && n < 32 && in.get(c)) {
        if (c != '0' && c != '1') {
            error = 1;
            return 0;
        }
        if (c == '1') word |= 1u << (31 - n);
        ++n;
        ++pos;
    }
    if (n == 0) {
        error = 1;
        return 0;
    }
    return 1;
}

uint32_t readword_bin(UTIStream& in, uint32_t& error, uint32_t& pos, uint32_t limit) {
    // Rounds the remaining bits up to bytes, at most 4: pos 0 and limit 12 ask for 2. At or past
    // the limit nothing is read, and that counts as an error below.
    uint32_t want = pos >= limit ? 0 : std::min<uint32_t>(4, (uint64_t(limit) + 7 - pos) / 8);
    uint8_t b[4] = {0, 0, 0, 0};
    // A source never hands over more than asked; the bound also tells the optimiser so.
    const uint32_t got = want ? static_cast<uint32_t>(std::min<uint64_t>(in.get_all(b, want), want)) : 0;
    if (got == 0) {
        error = 1;
        return 0;
    }
    for (uint32_t i = 0; i < got; ++i) {
        uint32_t room = limit - pos;
        if (room < 8) {
            // With room 4 the mask is 0xF0 in its low byte, which keeps the first four bits of the
            // byte.
            b[i] &= static_cast<uint8_t>(0xFF00u >> room);
            pos = limit;
        } else {
            pos += 8;
        }
    }
    uint32_t w;
    std::memcpy(&w, b, 4);
    return w;
}
