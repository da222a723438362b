#include "model_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

constexpr size_t kHeaderBytes = 24;  // IV and plaintext length
constexpr size_t kBlockBytes = 16;
// A model is a few megabytes; a frame that claims more than this is not one.
constexpr unsigned long long kMaxModelBytes = 1ull << 30;
// Zstandard's densest output still spends a 3-byte header on every block, and
// a block holds at most 128 KiB of content: a frame cannot honestly claim more
// than that per 3 bytes it has.
constexpr unsigned long long kMinBlockBytes = 3;
constexpr unsigned long long kMaxBlockContent = 128 * 1024;
// The encrypted file of the largest model, with room to spare.
constexpr unsigned long long kMaxFileBytes = 2 * kMaxModelBytes;
// Lengths that cannot belong to a well-formed file: a ciphertext of partial
// blocks, a plaintext length beyond the decrypted data, an oversized model.
constexpr const char* kMalformed = "Model binary data is malformed";

std::optional<ModelKey> g_model_key;
// The key aes_init installed: the "schedule" that OpenSSL expands per call.
ModelKey g_aes_key{};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint64_t ReadLittleEndian64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    const std::filesystem::file_status status = std::filesystem::status(path);
    if (!std::filesystem::exists(status))
        throw std::runtime_error("Model binary file does not exist: " + path);
    // A folder or a device opens as a stream too, with a size of its own
    // making (a folder's end lies at 2^63 - 1); only a file's size is read.
    if (!std::filesystem::is_regular_file(status))
        throw std::runtime_error("Cannot open model binary file: " + path);
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw std::runtime_error("Cannot open model binary file: " + path);
    const std::streamoff size = file.tellg();
    if (size <= 0) throw std::runtime_error("Model binary file is empty: " + path);
    if (static_cast<unsigned long long>(size) > kMaxFileBytes) throw std::runtime_error(kMalformed);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size))
        throw std::runtime_error("Failed to read model binary file: " + path);
    return bytes;
}

}  // namespace

std::optional<ModelKey> ParseModelKey(const std::string& hex) {
    if (hex.size() != 2 * std::tuple_size_v<ModelKey>) return std::nullopt;
    ModelKey key{};
    for (size_t i = 0; i < key.size(); ++i) {
        const int high = HexDigit(hex[2 * i]);
        const int low = HexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return key;
}

void SetModelKeyFromEnvironment() {
    const char* value = std::getenv("TW_MODEL_KEY");
    if (value == nullptr || *value == '\0') {
        SetModelKey(std::nullopt);
        return;
    }
    const auto key = ParseModelKey(value);
    if (!key)
        spdlog::warn(
            "Classifier: TW_MODEL_KEY is not 32 hex digits; encrypted models cannot be read");
    SetModelKey(key);
}

void SetModelKey(const std::optional<ModelKey>& key) {
    if (g_model_key) OPENSSL_cleanse(g_model_key->data(), g_model_key->size());
    g_model_key = key;
}

void aes_init(const uint8_t* key) {
    std::memcpy(g_aes_key.data(), key, g_aes_key.size());
}

void aes_decrypt(const uint8_t* in, uint8_t* out, unsigned int length, const uint8_t* iv) {
    size_t remaining = length - length % kBlockBytes;
    if (remaining == 0) return;
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, g_aes_key.data(), iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        throw std::runtime_error("AES decryption failed");
    // OpenSSL decrypts in place when `in` and `out` are the same buffer; the
    // chain carries over from one call to the next.
    constexpr size_t kChunk = size_t{1} << 30;
    while (remaining > 0) {
        const int chunk = static_cast<int>(std::min(remaining, kChunk));
        int written = 0;
        if (EVP_DecryptUpdate(ctx.get(), out, &written, in, chunk) != 1 || written != chunk)
            throw std::runtime_error("AES decryption failed");
        in += chunk;
        out += chunk;
        remaining -= static_cast<size_t>(chunk);
    }
}

std::vector<uint8_t> DecryptModelFile(const std::string& path) {
    const std::vector<uint8_t> file = ReadWholeFile(path);
    if (file.size() < kHeaderBytes) throw std::runtime_error("Model binary data too short");
    std::vector<uint8_t> data(file.begin() + kHeaderBytes, file.end());
    if (data.size() % kBlockBytes != 0 || data.size() > std::numeric_limits<unsigned int>::max())
        throw std::runtime_error(kMalformed);
    if (!g_model_key) throw std::runtime_error("Model key is not set (TW_MODEL_KEY)");

    aes_init(g_model_key->data());
    aes_decrypt(data.data(), data.data(), static_cast<unsigned int>(data.size()), file.data());
    const uint64_t plain_length = ReadLittleEndian64(file.data() + kBlockBytes);
    if (plain_length > data.size()) throw std::runtime_error(kMalformed);
    data.resize(static_cast<size_t>(plain_length));

    const unsigned long long content = ZSTD_getFrameContentSize(data.data(), data.size());
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR)
        throw std::runtime_error("Invalid ZSTD data in model binary");
    // Checked before the buffer of the claimed size is reserved and zeroed.
    if (content > kMaxModelBytes || content > (data.size() / kMinBlockBytes + 1) * kMaxBlockContent)
        throw std::runtime_error(kMalformed);
    std::vector<uint8_t> model(static_cast<size_t>(content));
    const size_t produced = ZSTD_decompress(model.data(), model.size(), data.data(), data.size());
    if (ZSTD_isError(produced))
        throw std::runtime_error(std::string("ZSTD decompress failed: ") +
                                 ZSTD_getErrorName(produced));
    model.resize(produced);
    return model;
}
