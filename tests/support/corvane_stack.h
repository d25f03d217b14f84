// The whole local Corvane service for end-to-end tests of the engines: the control server
// (devstack/control_server.py) and K storage servers (devstack/storage_server.py), each storage server on a
// loopback address of its own with its own root, user and password, registered with the control server; the
// library's environment pointed at them for the life of the stack; files published onto the storage servers
// with devstack/publish.py. Everything is stopped and removed in the destructor, also when a test fails.
//
// Addresses: a stack claims a block of loopback addresses 127.0.B.x (B = 0 when free; a lock file per block
// keeps stacks of tests running side by side apart) and puts storage server k (from 0) on 127.0.B.(10 + k).
// A dak server also serves its pieces over HTTP on port 80 of its address when the tests run as root (the
// download's piece URL carries no port); otherwise it runs without HTTP and HasHttp() says so.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/environment.h"
#include "support/server_process.h"

namespace vesk::test {

struct StackOptions {
  // One storage server per entry: "dak", "wem" or "zor".
  std::vector<std::string> types = {"dak", "wem", "zor"};
  // The login settings the control server hands out (texts, sent as given).
  std::string checkSize = "2097152";
  std::string checkTime = "5";
  std::string minSpeed = "0";
  std::string useLogSave = "1";
  std::string sendErrorLog = "1";
  // Target data piece size of the control server's geometry; 0 keeps its default (4 MiB).
  int64_t pieceSize = 0;
  // dak servers serve HTTP on port 80 when possible; false starts every server without HTTP.
  bool http = true;
  // Further options of control_server.py (e.g. {"--session-ttl", "2"}).
  std::vector<std::string> controlOptions;
};

// A piece (chunk, order) named on the command line of publish.py: chunks count from 1 as in the description,
// order 0 is the checksum piece and 1..R the data pieces.
using PieceRef = std::pair<int, int>;

struct PublishOptions {
  std::string placement = "round-robin";  // "round-robin", "all" or "copies=K"
  std::vector<PieceRef> omit;             // written, but left out of the description
  std::vector<PieceRef> corrupt;          // wrong bytes of the right size on the piece's first live server
  std::vector<int> dead;                  // storage servers (index k) listed but not written to
  int64_t pieceSize = 0;                  // 0: the control server's setting
  std::string name;                       // name in the description; empty: the file's own name
  int64_t fileNo = 0;                     // 0: the control server picks the number
};

struct PublishedPiece {
  int chunk = 0;  // from 1
  int order = 0;  // 0 checksum, 1..R data
  std::string name;  // "<md5hex>_<size>", "_c" appended for a checksum piece
  std::string hash;
  uint64_t size = 0;
  std::vector<int> servers;  // storage servers (index k) the description lists, in order
  std::vector<int> written;  // those that hold the file
  int corrupt = -1;          // the server holding wrong bytes, or -1
  bool omitted = false;
};

struct PublishedFile {
  int64_t fileNo = 0;
  int chunks = 0;
  int raids = 0;  // data pieces per chunk
  uint64_t pieceSize = 0;
  uint64_t size = 0;
  std::string hash;  // MD5 hex of the file
  std::vector<PublishedPiece> pieces;  // chunk by chunk, orders 0..R
  std::string json;                    // publish.py's output line

  // The piece, or null.
  const PublishedPiece* Find(int chunk, int order) const;
};

class CorvaneStack {
 public:
  // The account that may log in, and the fallback account of the automatic re-login.
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "s3cret+/=&pw";
  static constexpr const char* kFallbackId = "fallback";
  static constexpr const char* kFallbackPassword = "fb pass";

  explicit CorvaneStack(StackOptions options = {});
  ~CorvaneStack();
  CorvaneStack(const CorvaneStack&) = delete;
  CorvaneStack& operator=(const CorvaneStack&) = delete;

  // Starts the storage servers and the control server and sets the library's environment (VESK_CONTROL_HOST,
  // VESK_CONTROL_PORT, VESK_LOG_POST_PORT, VESK_FALLBACK_ID, VESK_FALLBACK_PASSWORD, VESK_LOG_DIR; unsets
  // VESK_LIBRARY_LOG). False with a test failure and Error() when something did not start.
  bool Start();
  const std::string& Error() const { return m_strError; }

  int ControlPort() const { return m_control.IntValue("port"); }
  int LogPort() const { return m_control.IntValue("log_port"); }
  // The folder VESK_LOG_DIR names.
  const std::string& LogDir() const { return m_strLogDir; }
  // A scratch folder of the stack (target folders, working folders), removed with it.
  const std::string& WorkDir() const { return m_strScratch; }

  // Storage servers, k from 0.
  int Count() const { return static_cast<int>(m_servers.size()); }
  const std::string& ServerType(int k) const;
  const std::string& ServerAddress(int k) const;
  int FtpPort(int k) const;
  int ServerNo(int k) const { return k + 1; }
  const std::string& ServerUser(int k) const;
  const std::string& ServerPassword(int k) const;
  const std::string& ServerRoot(int k) const;
  // Where a piece file lies on server k: ROOT/<first two characters>/<name>.
  std::string PiecePath(int k, const std::string& name) const;
  // True when there are dak servers and every one serves HTTP on port 80 (tests of the HTTP transfer skip
  // otherwise); HasHttp(k) for one server.
  bool HasHttp() const;
  bool HasHttp(int k) const;
  // The commands server k received since the stack started (its command log, one line each; HTTP request
  // lines included).
  std::vector<std::string> Commands(int k) const;

  // Kills storage server k (SIGTERM; open sessions end) / starts it again on the same address and ports with
  // the same root, adding storage_server.py fault options (e.g. {"--retr-close-after", "60000"}); faults are
  // chosen at start, so RestartServer is how a running test switches them.
  void StopServer(int k);
  bool StartServer(int k, const std::vector<std::string>& faults = {});
  bool RestartServer(int k, const std::vector<std::string>& faults) {
    StopServer(k);
    return StartServer(k, faults);
  }
  bool ServerRunning(int k) const;

  // Publishes a local file onto the storage servers and seeds its description; its file number (0 with a
  // test failure when publish.py failed). The details land in *published when given.
  int64_t Publish(const std::string& path, const PublishOptions& options = {}, PublishedFile* published = nullptr);

  // One admin call (/_admin/...) to the control server; the reply body (a test failure unless 200).
  std::string Admin(const std::string& method, const std::string& pathAndQuery, const std::string& body = "");
  // The recorded requests of a path ("" for all) as the admin API's JSON, and their request targets in order.
  std::string Requests(const std::string& path = "");
  std::vector<std::string> RequestTargets(const std::string& path = "");
  // Adds a control-server fault from its JSON object ({"path": ..., "kind": ...}); clears all faults.
  void SetFault(const std::string& json);
  void ClearFaults();
  // Forgets the control server's requests, faults, sessions, files and reports, and every piece file on the
  // storage servers (the piece folders stay).
  void Reset();

 private:
  struct Storage {
    std::string type, address, user, password, root, commandLog;
    int ftpPort = 0;
    bool http = false;
    ServerProcess process;
  };

  bool Fail(const std::string& text);
  bool ClaimAddressBlock();
  bool StartControl();
  const Storage& At(int k) const;

  StackOptions m_options;
  std::string m_strError;
  std::string m_strWorkDir;  // holds the roots, the command logs, the log folder and the scratch folder
  std::string m_strLogDir;
  std::string m_strScratch;
  int m_nBlock = -1;
  int m_nBlockLock = -1;
  std::vector<std::unique_ptr<Storage>> m_servers;
  ServerProcess m_control;
  std::vector<std::unique_ptr<SavedEnvironment>> m_environment;
};

}  // namespace vesk::test
