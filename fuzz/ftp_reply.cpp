// The FTP client's reply reading over a socket pair (no network): single and multi-line replies, long lines,
// CR LF handling, the SIZE reply and the PASV reply, and the login exchange, against any server bytes.
//
// Input: one byte choosing the exchange, then the bytes the server sends before it closes the connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "transfer/ftp_client.h"
#include "transfer/ftp_handle.h"

namespace {

bool SendAll(int socket, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole reply must fit the socket pair's buffer, so the server end never blocks.
  if (size == 0 || size > 65536) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  const int buffer = 1 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (!SendAll(pair[1], data + 1, size - 1)) {
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
  }
  ::shutdown(pair[1], SHUT_WR);

  {
    CFtpClient client;
    FtpHandle* control = client.Control();
    FUZZ_CHECK(control != nullptr);
    control->m_nSocket = pair[0];
    switch (data[0] % 6) {
      case 0: {
        // Every reply until the connection ends; each ends, and its kept line fits its room.
        for (int replies = 0; replies <= static_cast<int>(size); ++replies) {
          const bool ok = client.ReadReply('2');
          FUZZ_CHECK(std::strlen(control->m_szReply) < sizeof control->m_szReply);
          if (!ok && client.ReplyText().empty()) break;
          FUZZ_CHECK(replies < static_cast<int>(size));
        }
        break;
      }
      case 1: {
        int64_t remote = -1;
        if (client.QueryRemoteSize("0123456789abcdef0123456789abcdef_1000", &remote)) {
          FUZZ_CHECK(remote >= 0);
          FUZZ_CHECK(client.ReplyText()[0] == '2');
        }
        break;
      }
      case 2: {
        FtpHandle* dataHandle = nullptr;
        // The socket pair has no IPv4 peer: a PASV reply that parses ends at the peer lookup, never in a
        // connection to what the reply names.
        FUZZ_CHECK(!client.OpenDataConnection("piece", kFtpDownload, 'I', &dataHandle));
        FUZZ_CHECK(dataHandle == nullptr);
        break;
      }
      case 3:
        // A 2xx answer to USER logs in without a password; only an accepted PASS sets the logged-in flag.
        if (client.LoginUser("store0", "pass-0") && client.IsLoggedIn()) FUZZ_CHECK(client.ReplyText()[0] == '2');
        break;
      case 4: {
        // Lines read through small rooms: never more than the room, never a lost terminator.
        char line[17];
        for (int got = 0; got != -1;) {
          got = client.ReadReplyLine(line, sizeof line);
          FUZZ_CHECK(got <= static_cast<int>(sizeof line) - 1);
          if (got >= 0) FUZZ_CHECK(std::strlen(line) <= static_cast<size_t>(got));
        }
        break;
      }
      default:
        (void)client.ChangeDir("piece_dir");
        break;
    }
    // The client closes its end of the pair.
  }
  ::close(pair[1]);
  return 0;
}
