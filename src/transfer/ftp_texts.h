// The FTP client's protocol texts in one table: the command words it sends, the reply classes it expects
// (RFC 959 section 4.2) and the error and log texts its steps leave. Each text is used as it stands here.
#pragma once

#include <cinttypes>

namespace vesk::ftp {

// --- Commands (a blank and the argument follow where the command takes one; kLineEnd ends each) ---
inline constexpr char kLineEnd[] = "\r\n";
inline constexpr char kUserCommand[] = "USER ";
inline constexpr char kPassCommand[] = "PASS ";
inline constexpr char kCwdCommand[] = "CWD ";
inline constexpr char kTypeImage[] = "TYPE I";
inline constexpr char kTypePattern[] = "TYPE %c";  // the representation type of a transfer
inline constexpr char kSizeCommand[] = "SIZE ";
inline constexpr char kRenameFromCommand[] = "RNFR ";
inline constexpr char kRenameToCommand[] = "RNTO ";
inline constexpr char kDeleteCommand[] = "DELE ";
inline constexpr char kPassiveCommand[] = "PASV";
inline constexpr char kRestartPattern[] = "REST %lld";
inline constexpr char kRetrieveWord[] = "RETR";
inline constexpr char kStoreWord[] = "STOR";
inline constexpr char kQuitLine[] = "QUIT\r\n";
// The six numbers of a passive reply's address (h1,h2,h3,h4,p1,p2).
inline constexpr char kPassiveAddressPattern[] = "%u,%u,%u,%u,%u,%u";

// --- Reply classes: the first digit a reply must start with ---
inline constexpr char kReplyPreliminary = '1';   // the transfer is starting
inline constexpr char kReplyCompletion = '2';    // the command is done
inline constexpr char kReplyIntermediate = '3';  // the command waits for another (PASS, RNTO, the transfer)

// --- Error texts of the client's steps ---
inline constexpr char kNoControlText[] = "Ctrl Zero";
inline constexpr char kConnectTimeoutText[] = "Connect Timeout!";
inline constexpr char kConnectStopText[] = "Connect Stop!";
inline constexpr char kStopText[] = "Stop";
inline constexpr char kNotSentWithinPattern[] = "command not sent within %" PRId64 " s";
inline constexpr char kNoReplyWithinPattern[] = "no reply within %" PRId64 " s";
inline constexpr char kReplyTooLongText[] = "reply too long";
inline constexpr char kNoHandleText[] = "FtpSendCmd():nControl->handle is NULL";
inline constexpr char kNotControlText[] = "FtpSendCmd():nControl->dir != FTPLIB_CONTROL";
inline constexpr char kBadArgument[] = "FtpSendCmd():bad character in command";
inline constexpr char kNoAnswerReply[] = "error: no anwser from server\n";  // the reply a silent QUIT leaves
inline constexpr char kParallelNoDataText[] = "RunFtpXferParallelThread():nData is NULL";
inline constexpr char kNoDataText[] = "RunFtpXferThread():m_nData is NULL";
inline constexpr char kStallText[] = "FtpXfer Timeout!";
inline constexpr char kSizeIsZero[] = "Size is Zero";
inline constexpr char kSharedStopPattern[] = "none res:Stop FTP:%" PRIu64;
inline constexpr char kUploadStopText[] = "Stop FTP";
inline constexpr char kLocalStopPattern[] = "Stop FTP:%" PRIu64;
inline constexpr char kTooMuchDataPattern[] = "Too much data:%" PRIu64 "/%" PRIu64;
inline constexpr char kSharedWriteFailedText[] = "none res:m_plFile Write";  // the system's reason follows
inline constexpr char kSlowPattern[] = "Speed is slow(%" PRId64 "/%" PRIu64 "):%" PRIu64;
inline constexpr char kSharedSlowPattern[] =
    "none res:Speed is slow(%" PRId64 "/%" PRIu64 "):%" PRIu64 ":%" PRIu64 "/%" PRIu64;

// --- Names in the library's diagnostic lines beside the system calls' own ---
inline constexpr char kControlReadDiagnostic[] = "Control socket read failed";
inline constexpr char kSharedWriteDiagnostic[] = "m_plFile write";
inline constexpr char kLocalWriteDiagnostic[] = "m_paramlocalfile write";

}  // namespace vesk::ftp
