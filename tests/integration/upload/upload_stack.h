// A local Corvane service for the upload tests: K storage servers (devstack/storage_server.py, each with its
// own root, account and fault options) and the control server that hands them out, with the library's
// settings pointed at it and a fresh working folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace vesk::test {

struct StorageSpec {
  std::string type = "wem";          // dak, wem or zor
  std::vector<std::string> options;  // extra storage_server.py options (faults)
};

class UploadStack {
 public:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "s3cret";

  UploadStack() = default;
  ~UploadStack();
  UploadStack(const UploadStack&) = delete;
  UploadStack& operator=(const UploadStack&) = delete;

  // Starts the servers and the control server (piece size pieceSize), sets the environment, logs in and
  // sets the working folder (workFolder, or a fresh folder of its own when empty).
  bool Start(const std::vector<StorageSpec>& servers, int pieceSize, const std::string& workFolder = "");
  void Stop();
  void StopServer(size_t k);

  // An admin call of the control server; the reply body.
  std::string Admin(const std::string& method, const std::string& pathAndQuery, const std::string& body = "{}");
  void Fault(const std::string& json) { Admin("POST", "/_admin/fault", json); }
  // Targets (path and query) of the requests received, of one path or of all.
  std::vector<std::string> Requests(const std::string& path = "");

  // Storage password of server k (never to appear in logs or reports).
  std::string StoragePassword(size_t k) const { return "pw-secret-" + std::to_string(k) + ":x"; }
  std::string Root(size_t k) const { return m_roots[k]; }
  // Contents of the piece named name on server k ("" when missing), and whether it is there.
  bool HasPiece(size_t k, const std::string& name) const;
  std::string Piece(size_t k, const std::string& name) const;
  // Commands server k received.
  std::vector<std::string> Commands(size_t k) const;
  size_t ServerCount() const { return m_storage.size(); }
  const std::string& WorkFolder() const { return m_strWorkFolder; }
  const std::string& LogFolder() const { return m_strLogFolder; }
  std::string UploadLog() const;
  std::string LibraryLog() const;

 private:
  std::vector<std::unique_ptr<ServerProcess>> m_storage;
  std::vector<std::string> m_roots;
  std::vector<std::string> m_commandLogs;
  ServerProcess m_control;
  std::string m_strBase;
  std::string m_strWorkFolder;
  std::string m_strLogFolder;
};

// Query value of name in a request target ("" when absent).
std::string QueryValue(const std::string& target, const std::string& name);
std::string PathOf(const std::string& target);
std::string Md5Hex(const std::string& bytes);

}  // namespace vesk::test
