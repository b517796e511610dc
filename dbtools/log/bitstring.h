// Bit strings as the transaction log carries them: a u32 bit count, then groups of a control word
// (run length in bits 7-31, all-ones run in bit 6, literal count in bits 0-5) and literal words
// (docs/formats.md). InputBitString yields the words of a serialization one at a time;
// OutputBitString builds one, keeping runs as runs when it copies from a reader. Words keep their
// byte order: bit 0 of a string is the most significant bit of its first byte.
//
// Both are thread-compatible: one object per thread, over a stream of that thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utils/streams/ut_stream.h"

class InputBitString {
  public:
    explicit InputBitString(UTIStream& in);
    // The next word; false (word 0) once the string or the stream has ended.
    bool ReadWordNoSwap(uint32_t* word);
    // Up to n words into buffer (4 bytes each); the number read.
    size_t ReadWords(uint8_t* buffer, size_t n);
    // Skips n words; how many could not be skipped.
    uint32_t Skip(uint32_t n);

    uint32_t run_words() const { return control_ >> 7; }
    bool run_is_ones() const { return (control_ & 0x40u) != 0; }
    uint32_t literals_left() const { return control_ & 0x3Fu; }
    bool ended() const { return ended_ != 0; }
    uint32_t bit_count() const { return bit_count_; }

  private:
    friend class OutputBitString;
    bool next_control();

    UTIStream& in_;
    uint32_t control_ = 0;
    uint32_t ended_ = 0;
    uint32_t bit_count_ = 0;
    int32_t words_left_ = 0;
};

class OutputBitString {
  public:
    explicit OutputBitString(UTOStream& out) : out_(out) {}
    void WriteZeros(uint32_t n);
    void WriteOnes(uint32_t n);
    // Copies up to n literal words of the reader's current group; how many of n remain.
    uint32_t WriteLiterals(InputBitString& in, uint32_t n);
    // Copies n words; how many were not copied.
    uint32_t CopyIBS_words(InputBitString& in, uint32_t n);
    // Copies bits from the reader's position; the bits not copied.
    uint32_t CopyIBS(InputBitString& in, uint32_t bits);
    // Copies bits from a bit offset of the reader; the bits not copied.
    uint32_t CopyIBS(InputBitString& in, uint32_t start, uint32_t bits);
    // One word: a run of one when it is all zeros or all ones, else a literal.
    void WriteWord(uint32_t word);
    // Writes the group being built (the bit count in front is the caller's to write).
    void FlushGroup();
    // False once the stream refused bytes.
    bool good() const { return good_; }

  private:
    void add_run(uint32_t n, bool ones);

    UTOStream& out_;
    uint32_t control_ = 0;  // the group being built
    uint32_t literals_[63];
    bool good_ = true;
};

// The longest serialization of a string of that many bits.
uint32_t bitstring_max_serialization_length(uint32_t bits);
// A word from the most significant bits of source, first bit into bit 31.
uint32_t readu32_u64(uint64_t& source, uint32_t& pos, uint32_t limit);
// A word from up to 32 characters "0" and "1"; 1, or 0 with error set.
uint32_t readu32_str(UTIStream& in, uint32_t& error, uint32_t& word, uint32_t& pos, uint32_t limit);
// Up to 4 bytes as the bytes of a word; bits beyond limit cleared.
uint32_t readword_bin(UTIStream& in, uint32_t& error, uint32_t& pos, uint32_t limit);
