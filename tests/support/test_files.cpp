// The parts of the server-process support that do not depend on the system: READY values, paths and files.
#include "support/server_process.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/socket.h"

namespace vesk::test {

std::string ServerProcess::Value(const std::string& key) const {
  const auto found = m_values.find(key);
  return found == m_values.end() ? std::string() : found->second;
}

int ServerProcess::IntValue(const std::string& key) const { return std::atoi(Value(key).c_str()); }

std::string SourcePath(const std::string& relative) { return std::string(VESK_SOURCE_DIR) + "/" + relative; }

std::string MakeTempFolder(const std::string& prefix) {
  // A new folder of a random name (created by this call, so never one that another test uses).
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return std::string();
  std::random_device seed;
  std::mt19937_64 random(seed() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + "-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    const std::filesystem::path folder = base / name;
    if (std::filesystem::create_directory(folder, error) && !error) return folder.string();
  }
  return std::string();
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string RandomBytes(size_t size, unsigned seed) {
  // SplitMix64, eight bytes a step: tests ask for up to 40 MiB at a time, which a generator step per byte
  // made in seconds under ThreadSanitizer (every step's state is an instrumented memory access).
  uint64_t state = seed;
  std::string bytes(size, '\0');
  for (size_t at = 0; at < size; at += sizeof(uint64_t)) {
    uint64_t value = state += 0x9E3779B97F4A7C15u;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
    value ^= value >> 31;
    std::memcpy(&bytes[at], &value, std::min(sizeof value, size - at));
  }
  return bytes;
}

int ClosedLoopbackPort() {
  namespace net = vesk::platform;
  const int socket = net::CreateTcpSocket();
  if (socket < 0) return 0;
  uint16_t port = 0;
  if (!net::ListenIpv4(socket, 0x7f000001, 0, 1) || !net::LocalAddress(socket, nullptr, &port)) port = 0;
  net::CloseSocket(socket);
  return port;
}

}  // namespace vesk::test
