/*
 * Keeps idle clients in one queue ordered by parking time, guarded by a mutex. Park adds at the
 * back and Take searches from the back, while CloseOldest and the per-server bound remove the
 * longest parked first. Ownership moves with the unique_ptr, so a client is either in the queue or
 * with one caller. Methods that end sessions first move the clients out under the lock and send
 * QUIT after releasing it.
 */
#include "transfer/connection_pool.h"

#include <iterator>
#include <utility>

CConnectionPool::~CConnectionPool() { Clear(); }

std::unique_ptr<CFtpClient> CConnectionPool::Take(const ConnectionKey& server) {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (auto it = m_parked.rbegin(); it != m_parked.rend(); ++it) {
    if (!(it->key == server)) continue;
    std::unique_ptr<CFtpClient> client = std::move(it->client);
    // erase needs a forward iterator, and base() points one element past the reverse one: for
    // index 2, it.base() is index 3 and next(it).base() is index 2.
    m_parked.erase(std::next(it).base());
    return client;
  }
  return nullptr;
}

void CConnectionPool::Park(const ConnectionKey& server, std::unique_ptr<CFtpClient> client) {
  if (!client) return;
  std::unique_ptr<CFtpClient> surplus;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    size_t same = 0;
    for (const Entry& entry : m_parked) same += entry.key == server ? 1 : 0;
    if (same >= m_nPerServer) {
      for (auto it = m_parked.begin(); it != m_parked.end(); ++it) {
        if (!(it->key == server)) continue;
        surplus = std::move(it->client);
        m_parked.erase(it);
        break;
      }
    }
    m_parked.push_back({server, std::move(client)});
  }
  // The session ends outside the lock: QUIT waits for the server's reply.
  if (surplus) surplus->SendQuit();
}

bool CConnectionPool::Holds(const ConnectionKey& server) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (const Entry& entry : m_parked) {
    if (entry.key == server) return true;
  }
  return false;
}

bool CConnectionPool::CloseOldest() {
  std::unique_ptr<CFtpClient> oldest;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_parked.empty()) return false;
    oldest = std::move(m_parked.front().client);
    m_parked.pop_front();
  }
  oldest->SendQuit();
  return true;
}

void CConnectionPool::Clear() {
  std::deque<Entry> parked;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Swapping empties the pool in one step, so a client parked during the QUITs stays for a later
    // call.
    parked.swap(m_parked);
  }
  for (Entry& entry : parked) entry.client->SendQuit();
}

size_t CConnectionPool::Parked() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_parked.size();
}

bool CConnectionPool::BackToLoginFolder(CFtpClient& client) {
  return client.FtpSendCmd("CDUP", '2');
}
