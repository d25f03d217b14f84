#include "download/download_inbox.h"

// Waiters are woken before the mutex is released, so that the inbox is not touched once a waiter can see
// what was posted.
void DownloadInbox::Post(DownloadEvent event) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.push_back(event);
  ++m_nGeneration;
  m_cv.notify_all();
}

void DownloadInbox::Wake() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_nGeneration;
  m_cv.notify_all();
}

std::vector<DownloadEvent> DownloadInbox::Take(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait_until(lock, deadline, [this] { return !m_events.empty(); });
  std::vector<DownloadEvent> events;
  events.swap(m_events);
  return events;
}

void DownloadInbox::WaitForChange(uint64_t seen, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait_until(lock, deadline, [&] { return m_nGeneration != seen; });
}

uint64_t DownloadInbox::Generation() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nGeneration;
}
