// The data maker: cuts the file chunk by chunk into piece files and queues one item per piece.
#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "platform/file.h"
#include "platform/md5_pair.h"
#include "platform/paths.h"
#include "platform/volume.h"
#include "upload/chunk_maker.h"
#include "upload/spare_server.h"
#include "upload/upload.h"
#include "upload/upload_text.h"

using vesk::upload::Format;

namespace {

constexpr const char* kReadFailed = "파일에서 데이터를 읽어 오는데 실패했습니다.";

// Reads until length bytes are in or the file ends; -1 on a read error.
int64_t ReadFull(vesk::platform::File& file, char* buffer, uint64_t length) {
  uint64_t got = 0;
  while (got < length) {
    const int64_t n = file.Read(buffer + got, static_cast<size_t>(length - got));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(got);
}

void XorInto(char* accumulator, const char* piece, uint64_t length) {
  uint64_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, accumulator + i, 8);
    std::memcpy(&b, piece + i, 8);
    a ^= b;
    std::memcpy(accumulator + i, &a, 8);
  }
  for (; i < length; ++i) accumulator[i] = static_cast<char>(accumulator[i] ^ piece[i]);
}

// One pass over a data piece in slices small enough to stay in the processor's cache: each slice is fed to
// the chunk hash and to the piece's own hash and XORed into the accumulator. The piece's digest, "" when
// it failed.
std::string HashAndXor(vesk::platform::CMD5Pair& sums, const char* piece, char* accumulator, size_t length) {
  constexpr size_t kSlice = 64 * 1024;
  for (size_t offset = 0; offset < length; offset += kSlice) {
    const size_t take = std::min(kSlice, length - offset);
    sums.Feed(piece + offset, take);
    XorInto(accumulator + offset, piece + offset, take);
  }
  return sums.TakeFirst();
}

}  // namespace

bool CUpload::HasDiskSpace(const std::string& folder, uint64_t bytes) {
  uint64_t freeBytes = 0;
  // When the volume cannot be asked, the write itself tells whether there was room.
  if (!vesk::platform::VolumeFreeBytes(folder.empty() ? "." : folder, freeBytes)) return true;
  return bytes < freeBytes;
}

bool CUpload::PrepareChunk(int32_t k, ChunkRecord& chunk) {
  std::string error;
  const bool ok = PrepareChunk(k, chunk, error);
  if (!error.empty()) m_strLastError = error;
  return ok;
}

bool CUpload::PrepareChunk(int32_t k, ChunkRecord& chunk, std::string& error) {
  // The source is looked at before the chunk is read and again after: bytes read from a file that changed
  // since the upload began are not the registered file's.
  std::string changed = CheckSource();
  if (changed.empty()) {
    if (!BuildChunkPieces(k, chunk, m_strWorkFolder, error)) return false;
    changed = CheckSource();
    if (changed.empty()) return true;
  }
  error = changed;
  return false;
}

bool CUpload::BuildChunkPieces(int32_t k, ChunkRecord& chunk, const std::string& folder) {
  std::string error;
  const bool ok = BuildChunkPieces(k, chunk, folder, error);
  if (!error.empty()) m_strLastError = error;
  return ok;
}

// One chunk's build: the source file, the checksum accumulator (which holds the first data piece until the
// XOR of the others goes into it), the buffer of the other data pieces, and the sums: the second is the
// chunk's, the first each later data piece's, both advanced by one pass over the piece.
struct CUpload::ChunkBuild {
  vesk::platform::File file;
  uint64_t pieceSize = 0;
  std::unique_ptr<char[]> accumulator;
  std::unique_ptr<char[]> piece;
  int64_t firstBytes = 0;  // bytes of the first data piece
  vesk::platform::CMD5Pair sums;
};

bool CUpload::BuildChunkPieces(int32_t k, ChunkRecord& chunk, const std::string& folder, std::string& error) {
  ChunkBuild build;
  if (!OpenChunkBuild(k, chunk, build, error)) return false;
  const uint32_t R = static_cast<uint32_t>(m_nRaidCount);
  for (uint32_t j = 0; j <= R; ++j) {
    if (m_bStopBuild) return false;
    // The first piece and the checksum piece are the accumulator itself, before and after the XOR.
    const char* bytes = build.accumulator.get();
    PieceRecord record;
    record.index = j;
    record.isChecksum = j == R;
    if (j == 0) {
      record.size = static_cast<uint64_t>(build.firstBytes);
      record.hash = build.sums.PeekSecond();
    } else if (j < R) {
      if (!ReadDataPiece(build, chunk.isLast, record, error)) return false;
      bytes = build.piece.get();
    } else {
      record.size = build.pieceSize;
      record.hash = CMD5::GetBufferString(bytes, static_cast<size_t>(record.size));
    }
    if (!WritePiece(folder, record, bytes, chunk, error)) return false;
  }
  chunk.hash = build.sums.TakeSecond();
  return true;
}

bool CUpload::OpenChunkBuild(int32_t k, ChunkRecord& chunk, ChunkBuild& build, std::string& error) {
  if (!build.file.Open(m_strFilePath, vesk::platform::File::Mode::kRead) || build.file.IsDirectory()) {
    error = Format("%s 파일 오픈 실패..", m_strFilePath.c_str());
    return false;
  }
  build.file.AdviseSequential();
  chunk.index = k;
  chunk.pieceCount = m_nRaidCount;
  const uint64_t P = m_nPieceSize;
  build.pieceSize = P;
  if (P == 0) {
    error = kReadFailed;
    return false;
  }
  // Neither buffer is zeroed as a whole: the checksum's tail past a short first piece is zeroed, and a
  // piece is hashed, XORed and written only as far as it was read.
  build.accumulator.reset(new (std::nothrow) char[P]);
  build.piece.reset(new (std::nothrow) char[P]);
  if (!build.accumulator || !build.piece) {
    error = Format("%s-%" PRIu64, kReadFailed, P);
    return false;
  }
  if (!build.file.Seek(static_cast<uint64_t>(k) * m_nChunkBytes)) {
    error = kReadFailed;
    return false;
  }
  build.firstBytes = ReadFull(build.file, build.accumulator.get(), P);
  if (build.firstBytes < 0) {
    error = kReadFailed;
    return false;
  }
  const uint64_t first = static_cast<uint64_t>(build.firstBytes);
  std::memset(build.accumulator.get() + first, 0, static_cast<size_t>(P - first));
  // The chunk's sum holds the first piece alone at first: its digest so far is that piece's own.
  build.sums.FeedSecond(build.accumulator.get(), static_cast<size_t>(build.firstBytes));
  return true;
}

bool CUpload::ReadDataPiece(ChunkBuild& build, bool lastChunk, PieceRecord& record, std::string& error) {
  const uint64_t P = build.pieceSize;
  const int64_t got = ReadFull(build.file, build.piece.get(), P);
  if (got <= 0) {
    error = std::string(kReadFailed) + "-Size 0";
    return false;
  }
  const uint64_t n = static_cast<uint64_t>(got);
  if (!lastChunk && n != P) {
    error = Format("%s- %u:%" PRIu64 ":%u", kReadFailed, static_cast<unsigned>(n), P, record.index);
    return false;
  }
  record.size = n;
  record.hash = HashAndXor(build.sums, build.piece.get(), build.accumulator.get(), static_cast<size_t>(n));
  return true;
}

bool CUpload::WritePiece(const std::string& folder, const PieceRecord& record, const char* bytes,
                         ChunkRecord& chunk, std::string& error) {
  const uint64_t n = record.size;
  chunk.size += n;
  chunk.pieces.push_back(record);
  // A piece without its hash is left unwritten; the chunk goes on, its error says which piece.
  if (record.hash.empty()) {
    error = Format("%u번째 Raid MD5 추출실패", record.index);
    return true;
  }
  const std::string name = PieceName(record.hash, n, record.isChecksum);
  if (!HasDiskSpace(folder, n)) {
    error = "용량 부족";
    return false;
  }
  if (!m_pieceFiles.Write(vesk::platform::JoinPath(folder, name), bytes, static_cast<size_t>(n))) {
    error = Format("%s-%s", kReadFailed, name.c_str());
    return false;
  }
  return true;
}

bool CUpload::PushChunkItems(ChunkRecord& chunk, int32_t k) {
  const int32_t serverCount = static_cast<int32_t>(m_servers.size());
  const int32_t chunkFirst = serverCount > 0 ? m_nNextServer % serverCount : 0;
  for (size_t index = 0; index < chunk.pieces.size(); ++index) {
    if (m_bStop) return false;
    m_signal.Wait([this] { return m_bStop || GetJobState() != JobState::kPaused; });
    if (m_bStop) return false;
    const PieceRecord& piece = chunk.pieces[index];
    auto item = std::make_unique<UploadData>();
    if (serverCount > 0) {
      if (m_nNextServer >= serverCount) m_nNextServer = 0;
      const int32_t primary = m_nNextServer;
      item->servers.push_back(m_servers[static_cast<size_t>(primary)]);
      ++m_nNextServer;
      if (m_nTotalDatas < serverCount) {
        if (m_nNextSpare >= serverCount) m_nNextSpare = m_nTotalDatas;
        item->servers.push_back(m_servers[static_cast<size_t>(m_nNextSpare)]);
        ++m_nNextSpare;
      } else if (const int32_t spare = SpareServerIndex(primary, chunkFirst, static_cast<int32_t>(chunk.pieces.size()),
                                                        serverCount);
                 spare >= 0) {
        // Servers too few for a spare of their own: a piece whose server fails goes to another one.
        item->servers.push_back(m_servers[static_cast<size_t>(spare)]);
      }
    }
    item->pieceHash = piece.hash;
    item->pieceSize = piece.size;
    item->chunkNo = k + 1;
    item->order = piece.isChecksum ? 0 : static_cast<int32_t>(index) + 1;
    std::lock_guard<std::recursive_mutex> guard(m_csQueue);
    if (piece.isChecksum) {
      item->isChecksum = true;
      item->chunkHash = chunk.hash;
      item->chunkSize = chunk.size;
      Log(Format("Make CheckSum RD(%d)", static_cast<int>(index)));
    }
    item->isLastChunk = chunk.isLast;
    const std::string name = item->Name();
    m_queue.push_back(std::move(item));
    ++m_nPendingReports;
    Log(Format("Push UploadData(%d) - %s", static_cast<int>(index), name.c_str()));
    // The signal's lock is taken last of all locks, so waking it under the queue lock is safe.
    m_signal.Wake();
  }
  return true;
}

int CUpload::BuilderCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores >= 4 ? kMaxBuilders : 1;
}

void CUpload::MakeData() {
  m_bMakeEnd = false;
  // Chunks are built (read, XOR, piece and chunk hashes, piece files) by a small pool, several at once, and
  // queued here one after the other in chunk order.
  auto maker = std::make_unique<CChunkMaker>(
      m_nChunkCount, BuilderCount(),
      [this](int32_t chunk, ChunkRecord& record, std::string& error) { return PrepareChunk(chunk, record, error); },
      m_signal);
  const MakerOutcome outcome = MakeChunks(*maker);
  maker.reset();
  if (outcome == MakerOutcome::kQueuedAll) {
    m_bQueueComplete = true;
    Log(Format("Make Data End(%d/%d)", m_nChunkCount, m_nChunkCount));
  }
  // The scheduler arranges the job's end from here on.
  m_signal.ChangeAndWake([&] { m_eMakerOutcome = outcome; });
}

CUpload::MakerOutcome CUpload::MakeChunks(CChunkMaker& maker) {
  const int32_t N = m_nChunkCount;
  // A chunk is taken, and the pool builds ahead, only while fewer than kChunksAhead chunks' items wait in the
  // queue for a worker, so the piece files on disk stay a few chunks ahead of the uploads whatever the size
  // of the file.
  const size_t chunkItems = static_cast<size_t>(m_nRaidCount) + 1;
  auto ahead = [&] {
    size_t queued = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(m_csQueue);
      queued = m_queue.size();
    }
    return kChunksAhead - static_cast<int32_t>(queued / chunkItems);
  };
  auto stopped = [this] { return m_bStop.load(); };
  for (int32_t k = 0; k < N; ++k) {
    Log(Format("Make Data:C(%d/%d)", k, N));
    if (m_bStop) return MakerOutcome::kStoppedReporting;
    // Room in the queue: the workers take items as their stores end (and while paused, not at all).
    m_signal.Wait([&] { return m_bStop || ahead() > 0; });
    if (m_bStop) return MakerOutcome::kStoppedReporting;
    m_signal.Wait([this] { return m_bStop || GetJobState() != JobState::kPaused; });
    if (m_bStop) return MakerOutcome::kStopped;
    BuiltChunk built;
    // Stopped while waiting for the chunk, as if seen at the top of the next round.
    if (!maker.Take(k, ahead, stopped, built)) return MakerOutcome::kStoppedReporting;
    if (!built.error.empty()) m_strLastError = built.error;
    const int64_t fileNo = m_nFileNo;
    if (!built.ok) {
      return FailMaking(Format("Data 생성 실패(%d):%s(%" PRId64 "):makeR:%s", k, RegisteredName().c_str(),
                               fileNo, m_strLastError.c_str()));
    }
    {
      std::lock_guard<std::recursive_mutex> guard(m_csQueue);
      m_raidCounts.push_back({m_nRaidCount, 0});
    }
    if (!PushChunkItems(built.chunk, k)) {
      return FailMaking(Format("Data 생성 실패:%s(%" PRId64 "):makeU", RegisteredName().c_str(), fileNo));
    }
  }
  return MakerOutcome::kQueuedAll;
}

CUpload::MakerOutcome CUpload::FailMaking(const std::string& line) {
  // A failure that a stop caused is the stop's.
  if (m_bStop) return MakerOutcome::kCutShort;
  Log(line);
  RecordError(0, m_nFileNo, ::ErrorCode::kPieceCreate, line, true);
  return MakerOutcome::kFailed;
}

void CUpload::MakeFullHash() {
  Log("MD5.GetString FullHash - Start");
  int error = 0;
  const std::string hash = CMD5::GetString(&m_md5, m_strFilePath, true, error);
  std::string stored;
  {
    std::lock_guard<std::mutex> guard(m_csUploadInfo);
    if (m_pUploadInfoResponse) {
      // A hash cut short by a stop is not the file's.
      if (!hash.empty() && !m_md5.m_bStop) m_pUploadInfoResponse->sFullHash = hash;
      stored = m_pUploadInfoResponse->sFullHash;
    }
  }
  Log("MD5.GetString FullHash - " + stored);
  Raise(m_bFullHashDone);
}
