// SHA-256 under the CommonCrypto names the helper hashes with. On Apple the
// system's implementation is used; elsewhere cc_sha256.cpp provides one so
// the helper stays free of outside libraries.
#pragma once

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include <cstdint>

#define CC_SHA256_DIGEST_LENGTH 32
#define CC_SHA256_BLOCK_BYTES 64

typedef uint32_t CC_LONG;

typedef struct {
  uint32_t state[8];
  uint64_t total_bytes;
  uint32_t buffered;
  unsigned char block[CC_SHA256_BLOCK_BYTES];
} CC_SHA256_CTX;

// Each returns 1, as the Apple functions do.
int CC_SHA256_Init(CC_SHA256_CTX* ctx);
int CC_SHA256_Update(CC_SHA256_CTX* ctx, const void* data, CC_LONG len);
int CC_SHA256_Final(unsigned char* md, CC_SHA256_CTX* ctx);
#endif
