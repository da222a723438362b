// Runs under xvfb-run: UpdateTexture needs a real OpenGL context.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/widgets.h"

namespace {

// One hidden window and its OpenGL context serve the whole suite, so bindings, pixel-store
// settings and pending GL errors carry over from one test to the next. A test that changes such
// state has to put it back.
class TextureUpload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(glfwInit());
        // Hints affect only windows created after them, so they all have to be set before
        // glfwCreateWindow.
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        window_ = glfwCreateWindow(64, 64, "texture test", nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        // GL calls act on the context that is current on the calling thread; without this line
        // neither UpdateTexture nor the read-back helpers would have one.
        glfwMakeContextCurrent(window_);
    }
    static void TearDownTestSuite() {
        glfwDestroyWindow(window_);
        glfwTerminate();
    }

    // The texture's pixels read back as tightly packed RGB.
    static std::vector<uint8_t> ReadBack(unsigned int texture, int width, int height) {
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3, 0);
        glBindTexture(GL_TEXTURE_2D, texture);
        // With the default pack alignment of 4, the 9-byte rows of a 3x2 texture would start 12
        // bytes apart and glGetTexImage would write past the 18 bytes allocated here.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
        return pixels;
    }
    static GLint TextureWidth(unsigned int texture) {
        GLint width = 0;
        glBindTexture(GL_TEXTURE_2D, texture);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        return width;
    }

    static GLFWwindow* window_;
};

GLFWwindow* TextureUpload::window_ = nullptr;

// Rows of `width` RGB pixels whose bytes count up, each followed by `padding`
// marker bytes that must never reach the texture.
std::vector<uint8_t> Rows(int width, int height, int padding) {
    std::vector<uint8_t> rows;
    // The largest image used here, 8x8, ends at 192, so the counter never wraps: every pixel byte
    // is distinct and none equals the marker 0xEE (238).
    uint8_t value = 1;
    for (int y = 0; y < height; ++y) {
        // The counter runs on across the padding, so the pixel values don't depend on it: Rows(3,
        // 2, 1) gives 1 to 9, a marker, 10 to 18, a marker.
        for (int i = 0; i < width * 3; ++i) rows.push_back(value++);
        rows.insert(rows.end(), static_cast<size_t>(padding), 0xEE);
    }
    return rows;
}

TEST_F(TextureUpload, RejectsInvalidInputWithoutTouchingTheName) {
    const std::vector<uint8_t> rows = Rows(3, 2, 0);
    struct Case {
        const char* name;
        const uint8_t* pixels;
        int width, height, stride;
    };
    // A row of 3 RGB pixels takes 9 bytes, so 9 is the smallest valid stride and each case breaks
    // just one condition.
    const Case cases[] = {
        {"zero width", rows.data(), 0, 2, 9},
        {"zero height", rows.data(), 3, 0, 9},
        {"null pixels", nullptr, 3, 2, 9},
        {"stride one byte short", rows.data(), 3, 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-zero start value shows whether a rejected call cleared or replaced the caller's
        // name; 0 would hide a reset.
        unsigned int texture = 12345;
        EXPECT_FALSE(UpdateTexture(texture, c.pixels, c.width, c.height, c.stride));
        EXPECT_EQ(texture, 12345u);
    }
}

TEST_F(TextureUpload, StrideCasesUploadThePixelsOnly) {
    struct Case {
        const char* name;
        int padding;
        int stride;  // 0: tightly packed
    };
    // Strides of 10 and 16 are not whole numbers of 3-byte pixels, so GL_UNPACK_ROW_LENGTH, which
    // counts pixels, can't describe them by itself.
    const Case cases[] = {
        {"packed rows", 0, 0},
        {"stride equal to the row", 0, 9},
        {"padded rows are repacked", 1, 10},
        {"wide padding", 7, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> rows = Rows(3, 2, c.padding);
        unsigned int texture = 0;
        ASSERT_TRUE(UpdateTexture(texture, rows.data(), 3, 2, c.stride));
        EXPECT_NE(texture, 0u);
        // The unpadded rows are the expected result for every case; a marker byte or a shifted
        // second row would break the match.
        EXPECT_EQ(ReadBack(texture, 3, 2), Rows(3, 2, 0));
        // GL keeps an error until it is queried, so this also catches one raised by the upload or
        // the read-back above.
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

TEST_F(TextureUpload, SameSizeKeepsTheTextureAndANewSizeReplacesIt) {
    unsigned int texture = 0;
    std::vector<uint8_t> first = Rows(4, 4, 0);
    ASSERT_TRUE(UpdateTexture(texture, first.data(), 4, 4, 0));
    const unsigned int made = texture;

    // Reversing 1 to 48 changes the byte at every position, so keeping the name without uploading
    // the new pixels would fail the comparison.
    std::vector<uint8_t> second(first.rbegin(), first.rend());
    ASSERT_TRUE(UpdateTexture(texture, second.data(), 4, 4, 0));
    EXPECT_EQ(texture, made);
    EXPECT_EQ(ReadBack(texture, 4, 4), second);

    // The old name is deleted first, so the driver may hand it out again:
    // what counts is that the texture now has the new size.
    std::vector<uint8_t> wide = Rows(6, 4, 0);
    ASSERT_TRUE(UpdateTexture(texture, wide.data(), 6, 4, 0));
    EXPECT_EQ(TextureWidth(texture), 6);
    EXPECT_EQ(ReadBack(texture, 6, 4), wide);
}

TEST_F(TextureUpload, ANameMadeElsewhereIsReplaced) {
    GLuint foreign = 0;
    glGenTextures(1, &foreign);
    glBindTexture(GL_TEXTURE_2D, foreign);
    const std::vector<uint8_t> big = Rows(8, 8, 0);
    // Rows of 8 pixels are 24 bytes, a multiple of 4, so this direct upload reads correctly under
    // the default unpack alignment.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 8, 8, 0, GL_RGB, GL_UNSIGNED_BYTE, big.data());

    unsigned int texture = foreign;
    const std::vector<uint8_t> small = Rows(2, 2, 0);
    ASSERT_TRUE(UpdateTexture(texture, small.data(), 2, 2, 0));
    EXPECT_EQ(TextureWidth(texture), 2);
    EXPECT_EQ(ReadBack(texture, 2, 2), small);
}

TEST_F(TextureUpload, UnpackStateIsRestored) {
    // Both values differ from the GL defaults of 4 and 0, so a call that merely reset the state to
    // its defaults would fail below.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 17);
    unsigned int texture = 0;
    const std::vector<uint8_t> rows = Rows(5, 3, 0);
    ASSERT_TRUE(UpdateTexture(texture, rows.data(), 5, 3, 0));
    GLint alignment = 0;
    GLint row_length = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
    EXPECT_EQ(alignment, 8);
    EXPECT_EQ(row_length, 17);
    // The context is shared, so the defaults go back for whatever test runs next.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

}  // namespace
