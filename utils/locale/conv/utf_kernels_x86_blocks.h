// The block loops both wide kernels share, written once over the vector width `Vec` (the
// operations of one instruction set: utf_kernels_x86.cpp). A template cannot take its target
// from its argument, so this file is included once per instruction set, in a namespace of its
// own and with KX_VEC naming that set's target; hence no include guard.

// Code units (or surrogate halves) for positions base[0..Vec::kBytes / 2), chosen by each
// position's lead byte; continuation positions get the low surrogate of a four-byte character
// that would start one byte before.
template <class Vec>
KX_VEC inline typename Vec::Units units(const unsigned char* base) {
    using U = typename Vec::Units;
    const U b0 = Vec::widen_half(base);
    const U b1 = Vec::widen_half(base + 1);
    const U b2 = Vec::widen_half(base + 2);
    const U x3f = Vec::set(0x3F);
    const U c1 = Vec::and_(b1, x3f);
    const U m = Vec::or_(Vec::template shl<6>(c1), Vec::and_(b2, x3f));
    const U t2 = Vec::or_(Vec::template shl<6>(Vec::and_(b0, Vec::set(0x1F))), c1);
    const U t3 = Vec::or_(Vec::template shl<12>(b0), m);
    const U hs = Vec::add(Vec::or_(Vec::template shl<8>(Vec::and_(b0, Vec::set(7))), Vec::template shr<4>(m)),
                          Vec::set(0xD7C0));
    const U ls = Vec::or_(Vec::and_(m, Vec::set(0x3FF)), Vec::set(0xDC00));
    U r = hs;
    r = Vec::below(b0, 0xF0, t3, r);
    r = Vec::below(b0, 0xE0, t2, r);
    r = Vec::below(b0, 0xC0, ls, r);
    return Vec::below(b0, 0x80, b0, r);
}

// UTF-8 to UTF-16 a block of Vec::kBytes at a time: ASCII blocks widened whole, others up to
// their last whole character once it is checked. Three bytes past the block are read.
template <class Vec>
KX_VEC void utf8_to_utf16_blocks(const unsigned char*& ip, const unsigned char* in_end, unsigned char*& op,
                                 const unsigned char* out_end) {
    constexpr int kBytes = Vec::kBytes, kHalf = Vec::kBytes / 2;
    const unsigned char* i = ip;
    unsigned char* o = op;
    while (in_end - i >= kBytes + 3 && out_end - o >= 2 * kBytes) {
        const typename Vec::Bytes v0 = Vec::load(i);
        const uint64_t high = Vec::high(v0);
        if (high == 0) {
            Vec::widen(o, v0);
            i += kBytes;
            o += 2 * kBytes;
            continue;
        }
        const Classes c = Vec::classify(i, v0, high);
        const uint64_t leads = ~c.cont & Vec::kLeads;
        const unsigned n = take_length(c, leads);
        if (n == 0) break;
        const uint64_t keep = (leads | (c.l4 << 1)) & ((uint64_t{1} << n) - 1);
        o = Vec::put_units(o, units<Vec>(i), keep & ((uint64_t{1} << kHalf) - 1));
        o = Vec::put_units(o, units<Vec>(i + kHalf), keep >> kHalf);
        i += n;
    }
    ip = i;
    op = o;
}
