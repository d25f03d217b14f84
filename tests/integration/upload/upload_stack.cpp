/*
 * Runs a whole upload service on the local machine for one test: several storage servers and a
 * control server, each a process of its own, with the library pointed at them through environment
 * variables. The storage servers start first, because the control server takes their ports and
 * logins on its command line; the library logs in last. What the servers then did is read back in
 * two ways: by HTTP from the control server's admin pages, and straight from the storage servers'
 * folders and command logs on disk. Environment, cookies and library session belong to the
 * process, so only one stack can be in use at a time.
 */
#include "upload_stack.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "api/session_state.h"
#include "platform/http_client.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "vesk/vesk.h"

namespace vesk::test {

UploadStack::~UploadStack() { Stop(); }

// Returns false at the first process that does not start, or when the login fails; Stop, which the
// destructor also calls, ends whatever was running by then. The index k ties together a server's
// process, root folder, command log and user name, so the three lists must grow in step.
bool UploadStack::Start(const std::vector<StorageSpec>& servers, int pieceSize, const std::string& workFolder) {
  m_strBase = MakeTempFolder("upload-stack");
  // Both ports are passed as 0; the real ones are known only once the process runs and are read
  // back with IntValue below.
  std::vector<std::string> controlArgs = {kPython,      SourcePath("devstack/control_server.py"),
                                          "--port",     "0",
                                          "--log-port", "0",
                                          "--user",     std::string(kUser) + ":" + kPassword,
                                          "--user",     "fallback:fb",
                                          "--piece-size", std::to_string(pieceSize),
                                          "--send-error-log", "1"};
  for (size_t k = 0; k < servers.size(); ++k) {
    const std::string root = m_strBase + "/st" + std::to_string(k);
    const std::string commandLog = m_strBase + "/st" + std::to_string(k) + ".log";
    std::vector<std::string> args = {kPython, SourcePath("devstack/storage_server.py"), "--root", root, "--user",
                                     "u" + std::to_string(k), "--password", StoragePassword(k), "--command-log",
                                     commandLog};
    // Half of the servers have no piece folders yet: the uploader makes them.
    if (k % 2 == 0) args.push_back("--piece-dirs");
    for (const std::string& option : servers[k].options) args.push_back(option);
    auto process = std::make_unique<ServerProcess>();
    if (!process->Start(args)) return false;
    controlArgs.push_back("--storage");
    controlArgs.push_back(servers[k].type + ":127.0.0.1:" + std::to_string(process->IntValue("port")) + ":u" +
                          std::to_string(k) + ":" + StoragePassword(k) + ":" + std::to_string(k + 1));
    m_storage.push_back(std::move(process));
    m_roots.push_back(root);
    m_commandLogs.push_back(commandLog);
  }
  if (!m_control.Start(controlArgs)) return false;
  // Cookies outlive a stack, so those of an earlier one are dropped before this one logs in.
  platform::ClearHttpCookies();
  setenv("VESK_CONTROL_HOST", "127.0.0.1", 1);
  setenv("VESK_CONTROL_PORT", std::to_string(m_control.IntValue("port")).c_str(), 1);
  setenv("VESK_LOG_POST_PORT", std::to_string(m_control.IntValue("log_port")).c_str(), 1);
  setenv("VESK_FALLBACK_ID", "fallback", 1);
  setenv("VESK_FALLBACK_PASSWORD", "fb", 1);
  m_strLogFolder = m_strBase + "/logs";
  platform::CreateDirectory(m_strLogFolder);
  setenv("VESK_LOG_DIR", m_strLogFolder.c_str(), 1);
  unsetenv("VESK_LIBRARY_LOG");
  // The default folder lies under m_strBase and is removed with it by Stop; a folder the caller
  // names elsewhere stays, so its contents can serve a later stack.
  m_strWorkFolder = workFolder.empty() ? m_strBase + "/work" : workFolder;
  platform::CreateDirectory(m_strWorkFolder);
  Vesk_SetTempDir(m_strWorkFolder.c_str());
  return Vesk_Login(kUser, kPassword) == 1;
}

// Closes the library and its log before the servers end and the log folder is removed. A second
// call, as when the destructor follows a call by hand, finds no servers and an empty m_strBase,
// and so removes no folder.
void UploadStack::Stop() {
  Vesk_Close();
  g_libLog.Close();
  m_control.Stop();
  for (auto& server : m_storage) server->Stop();
  m_storage.clear();
  platform::ClearHttpCookies();
  for (const char* name : {"VESK_CONTROL_HOST", "VESK_CONTROL_PORT", "VESK_LOG_POST_PORT", "VESK_FALLBACK_ID",
                           "VESK_FALLBACK_PASSWORD", "VESK_LOG_DIR"}) {
    unsetenv(name);
  }
  if (!m_strBase.empty()) RemoveTree(m_strBase);
  m_strBase.clear();
}

// The stopped process keeps its place in m_storage, so the indexes of the other servers still
// hold.
void UploadStack::StopServer(size_t k) { m_storage[k]->Stop(); }

std::string UploadStack::Admin(const std::string& method, const std::string& pathAndQuery, const std::string& body) {
  platform::HttpRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(m_control.IntValue("port")) + pathAndQuery;
  request.agent = "vesk-test-admin";
  request.body = method == "POST" ? body : "";
  request.receiveTimeoutMs = 10000;
  if (method == "POST") request.headers.push_back("Content-Type: application/json");
  std::string reply;
  // The reply may arrive in several parts, so each is appended; returning true lets the transfer
  // go on.
  const platform::HttpResponse response = platform::HttpPerform(request, [&reply](const char* data, size_t size) {
    reply.append(data, size);
    return true;
  });
  EXPECT_TRUE(response.ok) << pathAndQuery << ": " << response.errorText;
  return reply;
}

// Keeps the fourth tab-separated field of each line that has exactly five, and passes over other
// lines. An empty path leaves the filter out of the query.
std::vector<std::string> UploadStack::Requests(const std::string& path) {
  std::string query = "/_admin/requests?format=text";
  if (!path.empty()) query += "&path=" + path;
  std::istringstream lines(Admin("GET", query));
  std::vector<std::string> targets;
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '\t')) fields.push_back(field);
    if (fields.size() == 5) targets.push_back(fields[3]);
  }
  return targets;
}

// A piece lies in a folder named by its first two characters: "a1b2" is looked for at "a1/a1b2"
// under the server's root.
bool UploadStack::HasPiece(size_t k, const std::string& name) const {
  return platform::FileExists(m_roots[k] + "/" + name.substr(0, 2) + "/" + name);
}

std::string UploadStack::Piece(size_t k, const std::string& name) const {
  return ReadFile(m_roots[k] + "/" + name.substr(0, 2) + "/" + name);
}

std::vector<std::string> UploadStack::Commands(size_t k) const {
  std::istringstream lines(ReadFile(m_commandLogs[k]));
  std::vector<std::string> commands;
  std::string line;
  while (std::getline(lines, line)) commands.push_back(line);
  return commands;
}

std::string UploadStack::UploadLog() const { return ReadFile(m_strLogFolder + "/UploadLog.txt"); }
std::string UploadStack::LibraryLog() const { return ReadFile(m_strLogFolder + "/Vesk_DownloadLog.txt"); }

// Gives the raw text, with no percent-decoding. When a name is repeated the last value wins: in
// "/p?x=1&y=&x=2", x gives "2". A missing name and an empty value both give "", so callers cannot
// tell them apart.
std::string QueryValue(const std::string& target, const std::string& name) {
  const size_t question = target.find('?');
  if (question == std::string::npos) return "";
  std::istringstream pairs(target.substr(question + 1));
  std::string pair;
  std::string value;
  while (std::getline(pairs, pair, '&')) {
    const size_t equals = pair.find('=');
    if (equals != std::string::npos && pair.substr(0, equals) == name) value = pair.substr(equals + 1);
  }
  return value;
}

// Without a '?' find gives npos, and substr then returns the whole target.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

std::string Md5Hex(const std::string& bytes) { return CMD5::GetBufferString(bytes.data(), bytes.size()); }

}  // namespace vesk::test
