// Page encryption over the crypto environment TYCIEnv: ciphers by algorithm id (the option
// "format" = "raw" for raw keys), the stretched key derived here as PBKDF2-HMAC-SHA-256 (the library's
// own SHA-256) and then used raw, and SHA-256 digests from the environment's "SHA-256" block
// hasher (none with the built-in provider alone). The table bound
// by default (security/block_cipher.h); the environment must have been started (DBToolsInit).
#pragma once
#include "security/block_cipher.h"

const a_block_cipher_provider* TYCIBlockCipherProvider();
