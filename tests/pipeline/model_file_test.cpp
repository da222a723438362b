// Encrypted model files: the layout, every failure message, the key and the
// CBC decryption.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>

#include "model_file_support.h"
#include "tests/support/temp_folder.h"

using tw::test::TempFolder;

namespace {

using namespace pipeline_test;

// Turns the outcome into text that can be compared. A successful decryption gives "no failure",
// which matches none of the expected messages; an exception that is not a std::runtime_error
// passes through and fails the test.
std::string FailureOf(const std::string& path) {
    try {
        DecryptModelFile(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no failure";
}

class ModelFile : public testing::Test {
  protected:
    // The key is state shared by the whole process, not an argument of DecryptModelFile. Setting
    // it here and clearing it in TearDown keeps one test's key out of the next.
    void SetUp() override { SetModelKey(kTestKey); }
    void TearDown() override { SetModelKey(std::nullopt); }
    TempFolder folder;
};

TEST_F(ModelFile, DecryptsAndDecompressesTheModel) {
    const auto model = Bytes("ONNX-model-bytes: a small network for the test");
    // Compression comes first and encryption second, so DecryptModelFile has to undo them in the
    // opposite order.
    WriteFile(folder / "meteor.bin", EncryptModel(ZstdFrame(model)));
    EXPECT_EQ(DecryptModelFile((folder / "meteor.bin").string()), model);
}

TEST_F(ModelFile, BytesBeyondThePlainLengthAreIgnored) {
    const auto model = Bytes("model");
    auto frame = ZstdFrame(model);
    const uint64_t length = frame.size();
    frame.insert(frame.end(), 40, 0x7F);  // junk decrypted after the frame
    // The 40 extra bytes are encrypted with the frame, but the stated length is still that of the
    // frame alone. The reader has to cut the decrypted data at that length before it looks at the
    // frame.
    WriteFile(folder / "m.bin", EncryptModel(frame, length));
    EXPECT_EQ(DecryptModelFile((folder / "m.bin").string()), model);
}

TEST_F(ModelFile, FailuresNameTheirCause) {
    const auto frame = ZstdFrame(Bytes("model"));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    std::vector<uint8_t> partial_block = EncryptModel(frame);
    // One byte less leaves a ciphertext that is no longer a multiple of 16, while the 24-byte
    // header stays whole.
    partial_block.pop_back();
    // The sizes sit on the edges of the checks. The header takes 16 + 8 = 24 bytes, so 23 is too
    // short, while header_only.bin has exactly 24 and gets as far as the frame check. The streamed
    // frame is valid Zstandard but lacks a content size, which is refused like noise. one_past.bin
    // claims one byte more than the ciphertext holds: a frame of 20 bytes is padded to 32, and the
    // claim is 33.
    const std::vector<Case> cases = {
        {"short.bin", std::vector<uint8_t>(23, 1), "Model binary data too short"},
        {"empty.bin", {}, "Model binary file is empty: "},
        {"streamed.bin", EncryptModel(ZstdFrame(Bytes("model"), false)),
         "Invalid ZSTD data in model binary"},
        {"noise.bin", EncryptModel(std::vector<uint8_t>(32, 0x33)),
         "Invalid ZSTD data in model binary"},
        {"header_only.bin", EncryptModel({}, 0), "Invalid ZSTD data in model binary"},
        {"partial_block.bin", partial_block, "Model binary data is malformed"},
        {"long_claim.bin", EncryptModel(frame, 1ull << 62), "Model binary data is malformed"},
        {"one_past.bin", EncryptModel(frame, (frame.size() + 15) / 16 * 16 + 1),
         "Model binary data is malformed"},
    };
    for (const Case& c : cases) {
        const auto path = folder / c.name;
        WriteFile(path, c.bytes);
        std::string expected = c.message;
        // A message ending in a space is a prefix that the reader completes with the path; in this
        // table that is the one for empty.bin.
        if (expected.back() == ' ') expected += path.string();
        EXPECT_EQ(FailureOf(path.string()), expected) << c.name;
    }
    const auto missing = (folder / "missing.bin").string();
    EXPECT_EQ(FailureOf(missing), "Model binary file does not exist: " + missing);
}

TEST_F(ModelFile, AFrameClaimingMoreThanAGibibyteIsRejected) {
    // The start of a frame that states a 2 GiB content.
    std::vector<uint8_t> big(1 << 16, 0);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // The pledge puts 2 GiB into the frame header although just 64 KiB of input follows. The call
    // below must flush rather than end the frame, because ending it with fewer bytes than pledged
    // is an error.
    ZSTD_CCtx_setPledgedSrcSize(cctx, 2ull << 30);
    ZSTD_inBuffer in{big.data(), big.size(), 0};
    std::vector<uint8_t> out_bytes(1 << 16);
    ZSTD_outBuffer out{out_bytes.data(), out_bytes.size(), 0};
    ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_flush);  // header and first block only
    ZSTD_freeCCtx(cctx);
    out_bytes.resize(out.pos);
    // Confirms that the header really states 2 GiB; otherwise the refusal below could have another
    // cause.
    ASSERT_EQ(ZSTD_getFrameContentSize(out_bytes.data(), out_bytes.size()), 2ull << 30);
    WriteFile(folder / "huge.bin", EncryptModel(out_bytes));
    EXPECT_EQ(FailureOf((folder / "huge.bin").string()), "Model binary data is malformed");
}

// The start of a frame that states `content` bytes: header and first block.
std::vector<uint8_t> FrameClaiming(unsigned long long content) {
    std::vector<uint8_t> start(4096, 0);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // Works for a `content` above the 4096 bytes supplied: the frame is flushed but not ended, so
    // the unmet pledge raises no error.
    ZSTD_CCtx_setPledgedSrcSize(cctx, content);
    ZSTD_inBuffer in{start.data(), start.size(), 0};
    std::vector<uint8_t> out_bytes(1 << 12);
    ZSTD_outBuffer out{out_bytes.data(), out_bytes.size(), 0};
    ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_flush);
    ZSTD_freeCCtx(cctx);
    out_bytes.resize(out.pos);
    return out_bytes;
}

TEST_F(ModelFile, ClaimsAndPathsTheFileCannotBackAreRefusedBeforeAllocating) {
    // Exactly 1 GiB is not over the limit of the test above, so this refusal has to come from
    // comparing the claim with the file. Under 64 bytes claiming 2^30 is a ratio of more than 16
    // million to one.
    const std::vector<uint8_t> one_gib = FrameClaiming(1ull << 30);
    ASSERT_LT(one_gib.size(), 64u);
    ASSERT_EQ(ZSTD_getFrameContentSize(one_gib.data(), one_gib.size()), 1ull << 30);
    WriteFile(folder / "bomb.bin", EncryptModel(one_gib));
    // The folder and the FIFO both exist but are not regular files, so they get the "Cannot open"
    // message with the path, not the one for a missing file.
    std::filesystem::create_directory(folder / "folder.bin");
    ASSERT_EQ(mkfifo((folder / "fifo.bin").c_str(), 0600), 0);  // no writer: opening would block
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"bomb.bin", "Model binary data is malformed"},
        {"folder.bin", "Cannot open model binary file: "},
        {"fifo.bin", "Cannot open model binary file: "},
    };
    for (const auto& c : cases) {
        const std::string path = (folder / c.name).string();
        std::string expected = c.message;
        if (expected.back() == ' ') expected += path;
        EXPECT_EQ(FailureOf(path), expected) << c.name;
    }

    // A real model that compresses extremely well stays within the bound.
    const std::vector<uint8_t> zeros(8 << 20, 0);
    WriteFile(folder / "zeros.bin", EncryptModel(ZstdFrame(zeros)));
    EXPECT_EQ(DecryptModelFile((folder / "zeros.bin").string()), zeros);
}

TEST_F(ModelFile, WithoutAKeyDecryptionFails) {
    WriteFile(folder / "meteor.bin", EncryptModel(ZstdFrame(Bytes("model"))));
    // The file itself is valid, so the missing key is the sole cause of the failure.
    SetModelKey(std::nullopt);
    EXPECT_EQ(FailureOf((folder / "meteor.bin").string()), "Model key is not set (TW_MODEL_KEY)");
    // A wrong key decrypts to noise, which is no Zstandard frame.
    SetModelKey(ModelKey{});
    EXPECT_EQ(FailureOf((folder / "meteor.bin").string()), "Invalid ZSTD data in model binary");
}

TEST(ModelKeyText, OnlyThirtyTwoHexDigitsMakeAKey) {
    EXPECT_EQ(ParseModelKey(kTestKeyHex), kTestKey);
    EXPECT_EQ(ParseModelKey("00112233445566778899AABBCCDDEEFF"), kTestKey);
    // The last two have the right length of 32 characters, so a length check alone would accept
    // them: one ends in g, the other has a space that a lenient number parser might skip.
    for (const char* bad : {"", "0011", "00112233445566778899aabbccddeeff00",
                            "00112233445566778899aabbccddeefg", "00112233445566778899aabbccddee f"})
        EXPECT_FALSE(ParseModelKey(bad).has_value()) << bad;
}

// Uses no fixture, so the key comes from the environment alone.
TEST(ModelKeyText, TheEnvironmentSuppliesTheKey) {
    TempFolder folder;
    const auto path = (folder / "meteor.bin").string();
    WriteFile(path, EncryptModel(ZstdFrame(Bytes("model"))));
    setenv("TW_MODEL_KEY", kTestKeyHex.c_str(), 1);
    SetModelKeyFromEnvironment();
    EXPECT_EQ(DecryptModelFile(path), Bytes("model"));
    // A malformed value must also clear the key loaded before it. If the old key stayed in force,
    // the file would still decrypt here.
    setenv("TW_MODEL_KEY", "not a key", 1);
    SetModelKeyFromEnvironment();
    EXPECT_EQ(FailureOf(path), "Model key is not set (TW_MODEL_KEY)");
    unsetenv("TW_MODEL_KEY");
}

TEST(AesDecrypt, InPlaceAndSeparateBuffersAgree) {
    // Three whole blocks, so EncryptModel adds no padding and the result can be compared with
    // `plain` directly. More than one block is needed to exercise the chaining.
    const auto plain = Bytes("sixteen byte blk and a second one plus a third!!");  // 48 bytes
    const auto file = EncryptModel(plain);
    // Skips the 16-byte IV and the 8-byte length.
    const std::vector<uint8_t> cipher(file.begin() + 24, file.end());
    // aes_decrypt takes no key argument and relies on the one set here, so this call has to come
    // first.
    aes_init(kTestKey.data());
    std::vector<uint8_t> separate(cipher.size(), 0);
    aes_decrypt(cipher.data(), separate.data(), static_cast<unsigned>(cipher.size()), kTestIv);
    std::vector<uint8_t> in_place = cipher;
    // CBC combines each decrypted block with the ciphertext block before it. Working in place
    // overwrites that block, so the function has to keep a copy of it before writing.
    aes_decrypt(in_place.data(), in_place.data(), static_cast<unsigned>(in_place.size()), kTestIv);
    EXPECT_EQ(separate, plain);
    EXPECT_EQ(in_place, plain);
    // Partial blocks are left alone; less than a block does nothing.
    std::vector<uint8_t> short_input(cipher.begin(), cipher.begin() + 15);
    const auto before = short_input;
    aes_decrypt(short_input.data(), short_input.data(), 15, kTestIv);
    EXPECT_EQ(short_input, before);
}

}  // namespace
