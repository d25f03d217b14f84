/*
 * Runs a local service for a test: one Python storage server process for each requested type, and
 * a control server that is told about them. Start claims a loopback address block, starts the
 * storage servers, passes their ports to the control server and then points the VESK_ variables at
 * it. Publish runs publish.py against those servers and turns its JSON output into a PublishedFile
 * through a small reader, while the admin functions talk to the control server over HTTP. Server
 * indexes count from 0 here but from 1 in publish.py's output. The destructor ends the processes
 * before it releases the address block.
 */
#include "support/corvane_stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/http_client.h"

namespace vesk::test {

namespace {

constexpr int kPublishTimeoutMs = 300000;  // a file of a few GiB
// A block is the third number of 127.0.x.y, so blocks 0 to 63 allow at most 64 stacks at a time.
constexpr int kAddressBlocks = 64;

// A JSON value, as far as publish.py's output needs: objects, arrays, texts, whole numbers, true, false, null.
struct Json {
  enum Kind { kNull, kBool, kNumber, kText, kArray, kObject } kind = kNull;
  bool flag = false;
  int64_t number = 0;
  std::string text;
  std::vector<Json> items;
  // Keeps the order of the text. A repeated key is stored twice, and lookup returns the first one.
  std::vector<std::pair<std::string, Json>> members;

  // An absent key, or a value that is not an object, gives a shared null value. Chained lookups
  // therefore need no checks, but a missing number reads as 0 and a missing text as empty.
  const Json& operator[](const std::string& key) const {
    static const Json missing;
    for (const auto& [name, value] : members) {
      if (name == key) return value;
    }
    return missing;
  }
};

// Recursive descent reader with a single position that only moves forward, so one reader serves
// for one Read.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : m_text(text) {}

  // Only blanks may follow the value; other output after it makes the read fail. On false, out may
  // be partly filled.
  bool Read(Json& out) {
    if (!Value(out, 0)) return false;
    Blanks();
    return m_pos == m_text.size();
  }

 private:
  void Blanks() {
    while (m_pos < m_text.size() && std::string(" \t\r\n").find(m_text[m_pos]) != std::string::npos) ++m_pos;
  }
  // Skips blanks first, and they stay skipped even when the character does not match.
  bool Take(char c) {
    Blanks();
    if (m_pos < m_text.size() && m_text[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }
  // Compares at the current position without skipping blanks. Text shorter than the word simply
  // does not match.
  bool Word(const char* word) {
    const std::string w(word);
    if (m_text.compare(m_pos, w.size(), w) != 0) return false;
    m_pos += w.size();
    return true;
  }

  // Reads one value and leaves the position just behind it. The outermost value has depth 0 and
  // depth 33 is refused, which bounds the recursion. The kind is set only for what was found, so
  // out must be a fresh Json.
  bool Value(Json& out, int depth) {
    if (depth > 32) return false;
    Blanks();
    if (m_pos >= m_text.size()) return false;
    const char c = m_text[m_pos];
    if (c == '{') {
      ++m_pos;
      out.kind = Json::kObject;
      if (Take('}')) return true;
      do {
        std::string key;
        // Text expects the opening quote right at the position, so blanks are skipped here. A
        // comma before the closing brace fails, because a key must follow it.
        Blanks();
        if (!Text(key) || !Take(':')) return false;
        Json value;
        if (!Value(value, depth + 1)) return false;
        out.members.emplace_back(std::move(key), std::move(value));
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      ++m_pos;
      out.kind = Json::kArray;
      if (Take(']')) return true;
      do {
        Json value;
        if (!Value(value, depth + 1)) return false;
        out.items.push_back(std::move(value));
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') {
      out.kind = Json::kText;
      return Text(out.text);
    }
    if (Word("true") || Word("false")) {
      out.kind = Json::kBool;
      out.flag = c == 't';
      return true;
    }
    // Nothing to set, since a fresh Json is already null.
    if (Word("null")) return true;
    // Whole numbers only: strtoll stops at the first character that is not a digit, so 1.5 gives 1
    // and the leftover ".5" makes the caller fail. No digits at all means that this is no value.
    const char* start = m_text.c_str() + m_pos;
    char* end = nullptr;
    out.number = std::strtoll(start, &end, 10);
    if (end == start) return false;
    out.kind = Json::kNumber;
    m_pos += static_cast<size_t>(end - start);
    return true;
  }

  // Appends the decoded text to out, from the opening quote through the closing one. Returns false
  // if the input ends before the closing quote.
  bool Text(std::string& out) {
    if (m_pos >= m_text.size() || m_text[m_pos] != '"') return false;
    ++m_pos;
    while (m_pos < m_text.size()) {
      const char c = m_text[m_pos++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (m_pos >= m_text.size()) return false;
      const char e = m_text[m_pos++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (m_pos + 4 > m_text.size()) return false;
          unsigned code = static_cast<unsigned>(std::strtoul(m_text.substr(m_pos, 4).c_str(), nullptr, 16));
          m_pos += 4;
          if (code >= 0xD800 && code < 0xDC00 && m_text.compare(m_pos, 2, "\\u") == 0) {
            const unsigned low =
                static_cast<unsigned>(std::strtoul(m_text.substr(m_pos + 2, 4).c_str(), nullptr, 16));
            m_pos += 6;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, code);
          break;
        }
        default: out += e;  // \" \\ \/
      }
    }
    return false;
  }

  // Writes a code point as one to four bytes, the first holding the high bits and the others six
  // bits each. 0xE9 is below 0x800 and becomes 0xC3 0xA9.
  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // A reference, so the text must outlive the reader.
  const std::string& m_text;
  size_t m_pos = 0;
};

// Empty text gives no lines, and a last line without a line break still counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The form that --omit and --corrupt take: the pair 2, 3 becomes "2:3".
std::string PieceArg(const PieceRef& piece) {
  return std::to_string(piece.first) + ":" + std::to_string(piece.second);
}

}  // namespace

// The result points into pieces, so it is valid only until that vector changes. Null means no
// piece has this chunk and order.
const PublishedPiece* PublishedFile::Find(int chunk, int order) const {
  for (const PublishedPiece& piece : pieces) {
    if (piece.chunk == chunk && piece.order == order) return &piece;
  }
  return nullptr;
}

CorvaneStack::CorvaneStack(StackOptions options) : m_options(std::move(options)) {}

// The processes stop before the folder is removed, because their roots and command logs lie in it.
// The block lock goes last, so that another stack cannot claim these addresses while the servers
// still use them.
CorvaneStack::~CorvaneStack() {
  for (auto& server : m_servers) server->process.Stop();
  m_control.Stop();
  platform::ClearHttpCookies();
  m_environment.clear();  // puts every variable back
  RemoveTree(m_strWorkDir);
  if (m_nBlockLock >= 0) UnlockFile(m_nBlockLock);  // releases the address block
}

// Returns false so that callers can write "return Fail(...)". The test is marked as failed but
// keeps running.
bool CorvaneStack::Fail(const std::string& text) {
  m_strError = text;
  ADD_FAILURE() << "local Corvane service: " << text;
  return false;
}

// Takes the first block whose lock file can be locked. The lock is kept until the destructor,
// which keeps stacks that share the temp folder on different addresses.
bool CorvaneStack::ClaimAddressBlock() {
  const std::string folder = std::filesystem::temp_directory_path().string();
  for (int block = 0; block < kAddressBlocks; ++block) {
    const std::string path = folder + "/vesk-stack-127.0." + std::to_string(block) + ".lock";
    const int lock = LockFile(path);
    if (lock >= 0) {
      m_nBlock = block;
      m_nBlockLock = lock;
      return true;
    }
  }
  return false;
}

// Works once per object: the work folder's name also serves as the "already started" mark, even
// after a later step failed. What was started before a failure is left for the destructor to stop.
bool CorvaneStack::Start() {
  if (!m_strWorkDir.empty()) return Fail("started twice");
  if (m_options.types.empty()) return Fail("no storage server types given");
  m_strWorkDir = MakeTempFolder("corvane-stack");
  if (m_strWorkDir.empty()) return Fail("no temp folder");
  m_strLogDir = m_strWorkDir + "/logs";
  m_strScratch = m_strWorkDir + "/work";
  std::error_code error;
  std::filesystem::create_directories(m_strLogDir, error);
  std::filesystem::create_directories(m_strScratch, error);
  if (error) return Fail("cannot make folders under " + m_strWorkDir);
  if (!ClaimAddressBlock()) return Fail("every loopback address block is in use");

  const bool root = ServersRunAsRoot();
  for (size_t k = 0; k < m_options.types.size(); ++k) {
    const std::string& type = m_options.types[k];
    if (type != "dak" && type != "wem" && type != "zor") return Fail("unknown server type " + type);
    auto server = std::make_unique<Storage>();
    server->type = type;
    // The third server in block 5 gets 127.0.5.12. Separate addresses let several servers use the
    // same port number.
    server->address = "127.0." + std::to_string(m_nBlock) + "." + std::to_string(10 + k);
    server->user = "store" + std::to_string(k);
    server->password = "pass-" + std::to_string(k);
    server->root = m_strWorkDir + "/server" + std::to_string(k);
    server->commandLog = m_strWorkDir + "/server" + std::to_string(k) + ".log";
    // Port 80 normally needs root, so without it the dak servers run with no HTTP port.
    server->http = type == "dak" && m_options.http && root;
    // Added before the start, because StartServer looks the entry up by its index.
    m_servers.push_back(std::move(server));
    if (!StartServer(static_cast<int>(k))) return false;
  }
  // Must come after the storage servers, whose ports are known only once they run.
  if (!StartControl()) return false;

  platform::ClearHttpCookies();
  const std::pair<const char*, std::string> values[] = {
      {"VESK_CONTROL_HOST", "127.0.0.1"},
      {"VESK_CONTROL_PORT", std::to_string(ControlPort())},
      {"VESK_LOG_POST_PORT", std::to_string(LogPort())},
      {"VESK_FALLBACK_ID", kFallbackId},
      {"VESK_FALLBACK_PASSWORD", kFallbackPassword},
      {"VESK_LOG_DIR", m_strLogDir},
  };
  // Set only now, since the control server's ports are chosen when it starts.
  for (const auto& [name, value] : values) {
    m_environment.push_back(std::make_unique<SavedEnvironment>(name));
    m_environment.back()->Set(value);
  }
  // Saved before unsetenv, so that the earlier value can come back when m_environment is cleared.
  m_environment.push_back(std::make_unique<SavedEnvironment>("VESK_LIBRARY_LOG"));
  unsetenv("VESK_LIBRARY_LOG");
  return true;
}

// Port 0 lets the system pick free ports. The fallback account is registered as a second user,
// matching the VESK_FALLBACK_ variables that Start sets.
bool CorvaneStack::StartControl() {
  std::vector<std::string> argv = {kPython,
                                   SourcePath("devstack/control_server.py"),
                                   "--port", "0", "--log-port", "0",
                                   "--user", std::string(kUser) + ":" + kPassword,
                                   "--user", std::string(kFallbackId) + ":" + kFallbackPassword,
                                   "--check-size", m_options.checkSize,
                                   "--check-time", m_options.checkTime,
                                   "--min-speed", m_options.minSpeed,
                                   "--use-log-save", m_options.useLogSave,
                                   "--send-error-log", m_options.sendErrorLog};
  // With 0 the option is left out and the control server uses its own piece size.
  if (m_options.pieceSize > 0) {
    argv.push_back("--piece-size");
    argv.push_back(std::to_string(m_options.pieceSize));
  }
  for (int k = 0; k < Count(); ++k) {
    const Storage& s = At(k);
    argv.push_back("--storage");
    argv.push_back(s.type + ":" + s.address + ":" + std::to_string(s.ftpPort) + ":" + s.user + ":" + s.password +
                   ":" + std::to_string(ServerNo(k)));
  }
  argv.insert(argv.end(), m_options.controlOptions.begin(), m_options.controlOptions.end());
  if (!m_control.Start(argv)) return Fail("the control server did not start: " + m_control.Output());
  return true;
}

// Throws std::out_of_range for a bad index, and so do the accessors built on it.
const CorvaneStack::Storage& CorvaneStack::At(int k) const { return *m_servers.at(static_cast<size_t>(k)); }

const std::string& CorvaneStack::ServerType(int k) const { return At(k).type; }
const std::string& CorvaneStack::ServerAddress(int k) const { return At(k).address; }
int CorvaneStack::FtpPort(int k) const { return At(k).ftpPort; }
const std::string& CorvaneStack::ServerUser(int k) const { return At(k).user; }
const std::string& CorvaneStack::ServerPassword(int k) const { return At(k).password; }
const std::string& CorvaneStack::ServerRoot(int k) const { return At(k).root; }

// Pieces lie in subfolders named after the first two characters: "ab12" is at <root>/ab/ab12.
std::string CorvaneStack::PiecePath(int k, const std::string& name) const {
  return ServerRoot(k) + "/" + name.substr(0, 2) + "/" + name;
}

// True only if there is at least one dak server and each dak server has HTTP. Other types are
// ignored.
bool CorvaneStack::HasHttp() const {
  bool dak = false;
  for (int k = 0; k < Count(); ++k) {
    if (ServerType(k) != "dak") continue;
    if (!HasHttp(k)) return false;
    dak = true;
  }
  return dak;
}

bool CorvaneStack::HasHttp(int k) const { return At(k).http; }

// Reads the log file again on each call, so a later call can return more lines.
std::vector<std::string> CorvaneStack::Commands(int k) const { return Lines(ReadFile(At(k).commandLog)); }

// Only the process ends. The entry, its port and its files stay, so StartServer can bring the same
// server back.
void CorvaneStack::StopServer(int k) { m_servers.at(static_cast<size_t>(k))->process.Stop(); }

bool CorvaneStack::ServerRunning(int k) const { return At(k).process.Running(); }

// Serves both the first start and a restart. The faults are extra arguments for this run only;
// they are not stored, so a restart without them drops them.
bool CorvaneStack::StartServer(int k, const std::vector<std::string>& faults) {
  Storage& s = *m_servers.at(static_cast<size_t>(k));
  std::vector<std::string> argv = {kPython,     SourcePath("devstack/storage_server.py"),
                                   "--host",    s.address,
                                   "--port",    std::to_string(s.ftpPort),
                                   "--root",    s.root,
                                   "--user",    s.user,
                                   "--password", s.password,
                                   "--piece-dirs", "--command-log", s.commandLog};
  if (s.http) {
    argv.push_back("--http-port");
    argv.push_back("80");
  }
  argv.insert(argv.end(), faults.begin(), faults.end());
  if (!s.process.Start(argv)) {
    return Fail("storage server " + std::to_string(k) + " did not start on " + s.address + ": " +
                s.process.Output());
  }
  // The first start asks for port 0 and keeps the port the server reports. A restart then reuses
  // it, which keeps the address given to the control server and to publish.py valid.
  if (s.ftpPort == 0) s.ftpPort = s.process.IntValue("port");
  return true;
}

// Returns the file number, or 0 after marking the test as failed. In that case published is left
// untouched.
int64_t CorvaneStack::Publish(const std::string& path, const PublishOptions& options, PublishedFile* published) {
  std::vector<std::string> argv = {kPython, SourcePath("devstack/publish.py"), "--control",
                                   "http://127.0.0.1:" + std::to_string(ControlPort()), "--placement",
                                   options.placement};
  for (int k = 0; k < Count(); ++k) {
    const Storage& s = At(k);
    argv.push_back("--server");
    // Unlike the control server's --storage value, this one begins with the server's root folder.
    argv.push_back(s.root + ":" + s.type + ":" + s.address + ":" + std::to_string(s.ftpPort) + ":" + s.user + ":" +
                   s.password + ":" + std::to_string(ServerNo(k)));
  }
  for (const PieceRef& piece : options.omit) {
    argv.push_back("--omit");
    argv.push_back(PieceArg(piece));
  }
  for (const PieceRef& piece : options.corrupt) {
    argv.push_back("--corrupt");
    argv.push_back(PieceArg(piece));
  }
  // Tests give indexes from 0; the script gets the server numbers that it was also given with
  // --server.
  for (int k : options.dead) {
    argv.push_back("--dead");
    argv.push_back(std::to_string(ServerNo(k)));
  }
  if (options.pieceSize > 0) {
    argv.push_back("--piece-size");
    argv.push_back(std::to_string(options.pieceSize));
  }
  if (!options.name.empty()) {
    argv.push_back("--name");
    argv.push_back(options.name);
  }
  if (options.fileNo > 0) {
    argv.push_back("--file-no");
    argv.push_back(std::to_string(options.fileNo));
  }
  argv.push_back(path);

  std::string output;
  const int status = RunProgram(argv, kPublishTimeoutMs, output);
  Json reply;
  // The order matters: the output is parsed only after exit status 0, and the number is looked at
  // only after a good parse. A missing nFileNo reads as 0 and is refused.
  if (status != 0 || !JsonReader(output).Read(reply) || reply["nFileNo"].number <= 0) {
    ADD_FAILURE() << "publish.py failed (status " << status << ") for " << path << ": " << output;
    return 0;
  }
  if (published != nullptr) {
    PublishedFile& out = *published;
    // Clears what an earlier call left, since pieces are appended below.
    out = PublishedFile();
    out.json = output;
    out.fileNo = reply["nFileNo"].number;
    out.chunks = static_cast<int>(reply["chunks"].number);
    out.raids = static_cast<int>(reply["raids"].number);
    out.pieceSize = static_cast<uint64_t>(reply["piece_size"].number);
    out.size = static_cast<uint64_t>(reply["nSize"].number);
    out.hash = reply["nHash"].text;
    // Turns server numbers from 1 into indexes from 0, so [1, 3] becomes 0 and 2, ready for
    // ServerRoot and the like.
    const auto indexes = [](const Json& numbers) {
      std::vector<int> out;
      for (const Json& number : numbers.items) out.push_back(static_cast<int>(number.number) - 1);
      return out;
    };
    for (const Json& item : reply["pieces"].items) {
      PublishedPiece piece;
      piece.chunk = static_cast<int>(item["chunk"].number);
      piece.order = static_cast<int>(item["order"].number);
      piece.name = item["name"].text;
      piece.hash = item["sHash"].text;
      piece.size = static_cast<uint64_t>(item["nSize"].number);
      piece.servers = indexes(item["servers"]);
      piece.written = indexes(item["written"]);
      // Also shifted to count from 0: 2 becomes 1, while null or an absent entry gives -1.
      piece.corrupt = item["corrupt"].kind == Json::kNumber ? static_cast<int>(item["corrupt"].number) - 1 : -1;
      piece.omitted = item["omitted"].flag;
      out.pieces.push_back(std::move(piece));
    }
  }
  return reply["nFileNo"].number;
}

std::string CorvaneStack::Admin(const std::string& method, const std::string& pathAndQuery,
                                const std::string& body) {
  return AdminCall(ControlPort(), method, pathAndQuery, body);
}

// An empty path asks without a filter. The path goes into the query unchanged, so characters
// special in a URL must already be escaped.
std::string CorvaneStack::Requests(const std::string& path) {
  return Admin("GET", "/_admin/requests" + (path.empty() ? std::string() : "?path=" + path));
}

std::vector<std::string> CorvaneStack::RequestTargets(const std::string& path) {
  std::vector<std::string> targets;
  for (const std::string& line : Lines(Admin("GET", "/_admin/requests?format=text" +
                                                        (path.empty() ? std::string() : "&path=" + path)))) {
    // id, server, method, target, cookie
    size_t start = 0;
    // Moves start past three tabs, to the beginning of the target. For "7, a, GET, /x, c" with
    // tabs between the fields, it ends up at /x.
    for (int field = 0; field < 3 && start != std::string::npos; ++field) {
      start = line.find('\t', start);
      if (start != std::string::npos) ++start;
    }
    // The cookie is the last field, so the last tab ends the target.
    const size_t end = line.rfind('\t');
    // A line with too few fields is skipped. With just three tabs, end is the third tab and lies
    // before start.
    if (start != std::string::npos && end != std::string::npos && end >= start) {
      targets.push_back(line.substr(start, end - start));
    }
  }
  return targets;
}

void CorvaneStack::SetFault(const std::string& json) { Admin("POST", "/_admin/fault", json); }

void CorvaneStack::ClearFaults() { Admin("POST", "/_admin/faults/clear", "{}"); }

// Clears the control server's state and deletes the stored files, while the servers keep running
// and the folders stay. The command logs lie beside the roots, so they are not deleted.
void CorvaneStack::Reset() {
  Admin("POST", "/_admin/reset", "{}");
  for (int k = 0; k < Count(); ++k) {
    std::error_code error;
    // Collected first and removed afterwards, so that the folders do not change while they are
    // being walked.
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ServerRoot(k), error)) {
      if (entry.is_regular_file(error)) files.push_back(entry.path());
    }
    for (const auto& file : files) std::filesystem::remove(file, error);
  }
}

}  // namespace vesk::test
