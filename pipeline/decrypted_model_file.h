// The plaintext of a decrypted classifier model on disk, for a plug-in that
// can only load models from files. It lives in a private folder (mode 0700,
// made with mkdtemp under the system temporary folder), is created
// exclusively without following links (mode 0600), and is removed when the
// next model replaces it and when the owner goes away, so that plaintext never
// piles up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class DecryptedModelFile {
  public:
    DecryptedModelFile() = default;
    DecryptedModelFile(const DecryptedModelFile&) = delete;
    DecryptedModelFile& operator=(const DecryptedModelFile&) = delete;
    ~DecryptedModelFile() { Remove(); }

    // Writes the plaintext as "tw_cls_model_<hash of model_path>.onnx" and
    // returns its path; the file written before is removed first. Throws
    // std::runtime_error (nothing is left behind) when it cannot be written.
    std::string Write(const std::string& model_path, const std::vector<uint8_t>& plaintext);
    // Removes the file and the private folder.
    void Remove();

  private:
    void RemoveFile();

    std::string folder_;
    std::string path_;
};
