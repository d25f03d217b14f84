// Upload jobs of the library interface: finding, creating, registering, parking and destroying them.
// Only the host's threads call these.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class CUpload;
class JobSignal;

enum class CreateAnswer { kNew, kExisting };
// kExists: the control server holds the file already (complete, or another upload of it runs); kEmpty: the
// source file is empty and nothing was asked of the control server.
enum class RegisterAnswer { kRegistered, kExists, kEmpty, kFailed };

// Held by a running upload call while it creates, registers and starts its job, and by the close of the
// upload jobs, so that a close from another thread never frees a job that is being set up.
std::recursive_mutex& UploadCallLock();

// Follows every upload job (each job's signal wakes it) and every change of g_pUpload, so that a blocking
// call waits for its job's end or pause without holding the library lock and without polling.
JobSignal& UploadCallSignal();

// Makes the job for (name, path, size) current: a paused one found again (kExisting) or a new one (kNew;
// g_pUpload stays null when none could be made).
CreateAnswer CreateUploader(const std::string& name, const std::string& path, uint64_t size);
// Registers the current job's file with the control server. An empty file is refused before that: the job
// keeps error 12 and ends failed.
RegisterAnswer RegisterUpload(const std::string& name, const std::string& path, uint64_t size);
// Takes the current job off g_pUpload (under g_csLibrary), stops it when paused or resumed, waits for its
// threads without holding g_csLibrary, and destroys it. Closes the library log.
void DestroyUploader();
// Stops a job that nothing refers to any more, waits for its threads and destroys it.
void StopAndDestroy(CUpload* job);
