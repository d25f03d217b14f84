// The Windows build's server processes: Linux programs started, stopped and run by
// tests/support/process_broker.py, reached over one loopback connection per test program (so the broker
// stops them all should the test program die); the broker also holds the file locks of address blocks.
#include "support/server_process.h"


#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "platform/socket.h"

namespace vesk::test {
namespace {

namespace net = vesk::platform;

// A JSON string literal of text.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + Quote(items[i]);
  return out + "]";
}

// The value of key in the broker's one-line JSON answer: a string (unescaped) or the bare text of a number
// or literal. Empty when the key is missing.
std::string Field(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\": ";
  size_t pos = json.find(marker);
  if (pos == std::string::npos) return std::string();
  pos += marker.size();
  if (pos < json.size() && json[pos] != '"') {
    const size_t end = json.find_first_of(",}", pos);
    return json.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  }
  std::string out;
  for (++pos; pos < json.size() && json[pos] != '"'; ++pos) {
    if (json[pos] != '\\' || pos + 1 >= json.size()) {
      out += json[pos];
      continue;
    }
    const char next = json[++pos];
    if (next == 'n') {
      out += '\n';
    } else if (next == 't') {
      out += '\t';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == 'u' && pos + 4 < json.size()) {
      const unsigned code = static_cast<unsigned>(std::strtoul(json.substr(pos + 1, 4).c_str(), nullptr, 16));
      pos += 4;
      // UTF-8 of the code unit (the servers' output is ASCII in practice).
      if (code < 0x80) {
        out += static_cast<char>(code);
      } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      }
    } else {
      out += next;
    }
  }
  return out;
}

// The connection to the broker, shared by the whole test program; one request at a time.
class Broker {
 public:
  static Broker& Get() {
    static Broker broker;
    return broker;
  }

  // Sends one request line and reads the answer line; empty when the broker cannot be reached.
  std::string Ask(const std::string& request) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_socket < 0 && !Connect()) return std::string();
    const std::string line = request + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
      const int64_t done = net::Send(m_socket, line.data() + sent, line.size() - sent);
      if (done <= 0) return Drop();
      sent += static_cast<size_t>(done);
    }
    std::string answer;
    char byte = 0;
    while (true) {
      const int64_t got = net::Receive(m_socket, &byte, 1);
      if (got <= 0) return Drop();
      if (byte == '\n') return answer;
      answer += byte;
    }
  }

 private:
  bool Connect() {
    const char* address = std::getenv("VESK_PROCESS_BROKER");
    if (address == nullptr) {
      std::fprintf(stderr, "VESK_PROCESS_BROKER is not set: no server can be started (see docs/windows.md)\n");
      return false;
    }
    const std::string text = address;
    const size_t colon = text.rfind(':');
    net::Ipv4Address ip = 0;
    if (colon == std::string::npos || !net::ParseIpv4(text.substr(0, colon), &ip)) return false;
    const int port = std::atoi(text.c_str() + colon + 1);
    m_socket = net::CreateTcpSocket();
    if (m_socket < 0) return false;
    if (!net::ConnectIpv4(m_socket, ip, static_cast<uint16_t>(port))) {
      net::CloseSocket(m_socket);
      m_socket = -1;
      return false;
    }
    return true;
  }

  std::string Drop() {
    net::CloseSocket(m_socket);
    m_socket = -1;
    return std::string();
  }

  std::mutex m_lock;
  int m_socket = -1;
};

}  // namespace

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Start(const std::vector<std::string>& argv, int timeoutMs) {
  Stop();
  if (argv.empty()) return false;
  m_output.clear();
  m_values.clear();
  const std::string answer = Broker::Get().Ask("{\"op\": \"start\", \"argv\": " + QuoteList(argv) +
                                               ", \"timeout_ms\": " + std::to_string(timeoutMs) + "}");
  m_output = Field(answer, "output");
  if (Field(answer, "ok") != "true") return false;
  m_pid = std::atoi(Field(answer, "id").c_str());
  std::istringstream words(Field(answer, "ready").substr(5));
  std::string word;
  while (words >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) m_values[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return true;
}

int ServerProcess::Stop(int graceMs) {
  if (m_pid <= 0) return -1;
  const std::string answer = Broker::Get().Ask("{\"op\": \"stop\", \"id\": " + std::to_string(m_pid) +
                                               ", \"grace_ms\": " + std::to_string(graceMs) + "}");
  m_pid = -1;
  const std::string status = Field(answer, "status");
  return status.empty() ? -1 : std::atoi(status.c_str());
}

int RunProgram(const std::vector<std::string>& argv, int timeoutMs, std::string& output) {
  const std::string answer = Broker::Get().Ask("{\"op\": \"run\", \"argv\": " + QuoteList(argv) +
                                               ", \"timeout_ms\": " + std::to_string(timeoutMs) + "}");
  output = Field(answer, "output");
  const std::string status = Field(answer, "status");
  return status.empty() ? -1 : std::atoi(status.c_str());
}

int LockFile(const std::string& path) {
  // The broker takes the lock the Linux test programs take on a file of that name, so that Windows and
  // Linux tests running side by side keep out of each other's loopback addresses.
  const size_t slash = path.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string answer = Broker::Get().Ask("{\"op\": \"lock\", \"name\": " + Quote(name) + "}");
  if (Field(answer, "ok") != "true") return -1;
  return std::atoi(Field(answer, "id").c_str());
}

void UnlockFile(int lock) {
  if (lock >= 0) Broker::Get().Ask("{\"op\": \"unlock\", \"id\": " + std::to_string(lock) + "}");
}

bool ServersRunAsRoot() {
  const char* root = std::getenv("VESK_PROCESS_BROKER_ROOT");
  return root != nullptr && std::string(root) == "1";
}

}  // namespace vesk::test
