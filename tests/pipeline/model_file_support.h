// Encrypted model files made by the tests, with a key of their own.
#pragma once

#include <openssl/evp.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pipeline/model_file.h"

namespace pipeline_test {

// These are the 16 bytes that kTestKeyHex spells out; change both together, or the key-text and
// environment tests stop matching.
inline const ModelKey kTestKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
inline const std::string kTestKeyHex = "00112233445566778899aabbccddeeff";
inline const uint8_t kTestIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

inline std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// One Zstandard frame; with `state_size` false the frame is streamed and does
// not state its content size.
inline std::vector<uint8_t> ZstdFrame(const std::vector<uint8_t>& content, bool state_size = true) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // Decides whether the frame header carries the content size, so it has to be set before
    // compression starts.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, state_size ? 1 : 0);
    // Sized for the worst case, because the single ZSTD_e_end call below has to write the whole
    // frame in one go; the resize then trims it to out.pos.
    std::vector<uint8_t> frame(ZSTD_compressBound(content.size()) + 32);
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    if (state_size) ZSTD_CCtx_setPledgedSrcSize(cctx, content.size());
    ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    frame.resize(out.pos);
    return frame;
}

// IV, plain length and AES-128-CBC of `plain` zero-padded to whole blocks.
inline std::vector<uint8_t> EncryptModel(const std::vector<uint8_t>& plain, uint64_t plain_length,
                                         const ModelKey& key = kTestKey) {
    std::vector<uint8_t> padded = plain;
    // Rounds up to whole AES blocks: 17 bytes become 32, 32 stay 32, and empty input stays empty,
    // leaving just the 24-byte header in the file.
    padded.resize((plain.size() + 15) / 16 * 16, 0);
    std::vector<uint8_t> file(kTestIv, kTestIv + 16);
    // Low byte first: 300 is written as 2C 01 and six zero bytes. The length is taken as given,
    // not compared with `plain`, so a test can state a false one.
    for (int i = 0; i < 8; ++i) file.push_back(static_cast<uint8_t>(plain_length >> (8 * i)));
    std::vector<uint8_t> cipher(padded.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), kTestIv);
    // With whole blocks and padding off, EVP_EncryptUpdate yields the full ciphertext and no final
    // block remains to be fetched.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, cipher.data(), &written, padded.data(), static_cast<int>(padded.size()));
    EVP_CIPHER_CTX_free(ctx);
    file.insert(file.end(), cipher.begin(), cipher.end());
    return file;
}

inline std::vector<uint8_t> EncryptModel(const std::vector<uint8_t>& plain) {
    return EncryptModel(plain, plain.size());
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a test reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

}  // namespace pipeline_test
