// Encrypted classifier model files: a 16-byte initialisation vector, the
// plaintext length (unsigned 64-bit little-endian) and the AES-128-CBC
// ciphertext of one Zstandard frame that states its content size.
//
// No key is built into the program. The shell reads TW_MODEL_KEY (32 hex
// digits) once at start-up through SetModelKeyFromEnvironment; without a key
// every decryption fails like any other broken model, and the classifier goes
// on with its next model candidate. The key is never logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using ModelKey = std::array<uint8_t, 16>;

// The key of 32 hex digits (either case); anything else gives none.
std::optional<ModelKey> ParseModelKey(const std::string& hex);

// Installs the key of TW_MODEL_KEY, or removes any key when the variable is
// unset, empty or not 32 hex digits (the last case logs a warning that does
// not show the value).
void SetModelKeyFromEnvironment();
void SetModelKey(const std::optional<ModelKey>& key);

// The decompressed model. Throws std::runtime_error with a message that names
// the failure (file missing, not a regular file or unreadable, empty or too
// short, malformed data, no key, invalid Zstandard frame); file-system status
// errors pass through as std::filesystem::filesystem_error. Sizes the file
// declares (the plaintext length, the frame's content size) are checked
// against what the file can hold before any buffer of that size is made.
std::vector<uint8_t> DecryptModelFile(const std::string& path);

// The process-wide AES-128 key used by aes_decrypt. Callers serialise
// decryptions (the classifier's mutex does).
void aes_init(const uint8_t* key);
// CBC decryption of the whole 16-byte blocks of `length` bytes with the key of
// aes_init; `in` and `out` may be the same buffer.
void aes_decrypt(const uint8_t* in, uint8_t* out, unsigned int length, const uint8_t* iv);
