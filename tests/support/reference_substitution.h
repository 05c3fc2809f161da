// The password file's byte substitution written out a second time, for tests
// and fuzzers that check the loader and the writer: they must not be checked
// against the very routine they use. A mask, with four pairs chosen afresh.
#pragma once

namespace test_support {

inline unsigned char reference_substitution(unsigned char b) {
    switch (b) {
        case 8: return 13;
        case 13: return 8;
        case 0: return 26;
        case 26: return 0;
        case 82: return 90;
        case 90: return 82;
        case 64: return 87;
        case 87: return 64;
        default: return static_cast<unsigned char>(b ^ 0x5A);
    }
}

}  // namespace test_support
