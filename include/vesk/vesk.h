/*
 * Vesk: the transfer engine of the Corvane desktop client.
 *
 * Plain C interface of libvesk.so (vesk.dll on Windows). Strings are zero-terminated UTF-8 byte strings; a string returned by the
 * library points into library-owned storage that stays valid until the next call that refills it. A null
 * text argument is taken as an empty text. 64-bit values are signed.
 *
 * Typical use: Vesk_SetTempDir once, Vesk_Login, then any number of Vesk_Download / Vesk_Upload calls on one
 * thread while another thread polls the getters and may call Vesk_SetState or Vesk_SetStop; Vesk_Close last.
 */
#ifndef VESK_VESK_H
#define VESK_VESK_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32) && defined(VESK_BUILDING_LIBRARY)
#define VESK_API __declspec(dllexport)
#elif defined(_WIN32)
#define VESK_API __declspec(dllimport)
#elif defined(VESK_BUILDING_LIBRARY)
#define VESK_API __attribute__((visibility("default")))
#else
#define VESK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Job states read by Vesk_GetState. */
#define VESK_STATE_NONE 0       /* no job */
#define VESK_STATE_CREATED 1    /* created or registered; also a running fresh upload */
#define VESK_STATE_DOWNLOADING 2
#define VESK_STATE_RESUMED 3    /* upload running after a resume */
#define VESK_STATE_PAUSED 4     /* paused; also the end state of a stopped job */
#define VESK_STATE_COMPLETE 5
#define VESK_STATE_FAILED 6

/* Error codes read by Vesk_GetError. */
#define VESK_ERROR_NO_JOB (-1)
#define VESK_ERROR_NONE 0
#define VESK_ERROR_FTP_CONNECT 1
#define VESK_ERROR_FTP_LOGIN 2
#define VESK_ERROR_FTP_UPLOAD 3
#define VESK_ERROR_FTP_DOWNLOAD 4
#define VESK_ERROR_FILE_OPEN 5
#define VESK_ERROR_DISK_SPACE 6
/* Upload only; each read right after Vesk_Upload has returned (its job stays current). */
#define VESK_ERROR_UPLOAD_IN_PROGRESS 7 /* another upload of the same bytes is running: nothing was sent,
                                           the result is that upload's file number, which is not complete
                                           (it may never be); the state 6 */
#define VESK_ERROR_EMPTY_FILE 8         /* the file is empty: refused before anything was registered, the
                                           result 0, the state 6 */
#define VESK_ERROR_SOURCE_CHANGED 9     /* the file changed (size, times or the file itself) while it was
                                           uploaded: the upload failed, the result 0, the state 6 */

/* Logs in; 1 logged in, -1 a newer library is required (see Vesk_GetNewVersionUrl), 0 refused or failed.
   After 0, errno (of the calling thread) says why: EACCES the control server refused the id or password,
   ENXIO its host name is unknown, ECONNREFUSED the connection was refused or could not be made, ETIMEDOUT
   no answer in time (VESK_REQUEST_DEADLINE), EPROTO the answer was not a login reply, EINVAL an empty id or
   password (nothing was sent). */
VESK_API int Vesk_Login(const char* userId, const char* password);
/* Download address of a newer library, set when a login was refused as too old; empty otherwise. */
VESK_API const char* Vesk_GetNewVersionUrl(void);
/* State of the current download job, else of the current upload job, else 0 (VESK_STATE_*). */
VESK_API int Vesk_GetState(void);
/* Pauses (4) or resumes (2 download, 3 upload) the current job; 1, 3, 5, 6 store a download job's state. */
VESK_API void Vesk_SetState(int state);
/* Current speed of the current job in bytes per second (download: since the previous call). */
VESK_API int64_t Vesk_GetSpeed(void);
/* Error of the current job: 1 FTP connect, 2 FTP login, 3 FTP upload, 4 FTP download, 5 file open,
   6 disk space, 0 none; -1 when there is no job (VESK_ERROR_*). After a download call that failed (its job
   is destroyed before it returns), the failed job's error, until the next download or upload call. An
   upload job also answers 7 to 9 (VESK_ERROR_UPLOAD_IN_PROGRESS, VESK_ERROR_EMPTY_FILE,
   VESK_ERROR_SOURCE_CHANGED). A success never reads an error; a failed upload never reads 0 (3 when its
   failure has no code of its own). */
VESK_API int Vesk_GetError(void);
/* Sets the working folder for piece files; null uses the system's temporary folder. A folder ending in the
   path separator gets the subfolder "Ostra", which is created. */
VESK_API void Vesk_SetTempDir(const char* folder);
/* Stops (pauses) the running transfer and waits until the blocking download call it stopped has returned
   (not for a call begun after it). */
VESK_API void Vesk_SetStop(void);
/* Stops and destroys every job and closes the library log. */
VESK_API void Vesk_Close(void);
/* Downloads file number fileNo into folder as fileName; blocks; true when the file is complete. A paused
   download returns false and is continued by calling again with the same arguments. */
VESK_API bool Vesk_Download(const char* folder, const char* fileName, int64_t fileNo, int resume);
/* Bytes downloaded by the current download job. */
VESK_API int64_t Vesk_GetDownloadSize(void);
/* Size of a file from its description on the control server; 0 on failure. */
VESK_API int64_t Vesk_GetDownloadFileSize(int64_t fileNo);
/* Name of a file from its description on the control server; null on failure. */
VESK_API const char* Vesk_GetDownloadFileName(int64_t fileNo);
/* Bytes received from servers of a type (0 dak, 1 wem, 2 zor) since the previous call for that type. */
VESK_API int64_t Vesk_GetDownloadSizeForServerType(int serverType);
/* Elapsed download time in whole seconds. */
VESK_API int64_t Vesk_GetDownloadTime(void);
/* Average download speed in bytes per second. */
VESK_API int64_t Vesk_GetDownloadAvgSpeed(void);
/* Number of piece workers running. */
VESK_API int Vesk_GetDownloadThreadCount(void);
/* Bytes of the file that were already present when the download started. */
VESK_API int64_t Vesk_GetDownloadSkipSize(void);
/* Uploads the local file at path as name; blocks; the file number assigned by the control server, 0 when the
   upload did not complete. A paused upload is continued by calling again with the same arguments.
   When the control server answers that it holds the file already, nothing is sent and the result is that
   file's number: for a complete file the job is ended at once (the getters then answer no job); for bytes
   another upload is still sending the job stays current with Vesk_GetState 6 and Vesk_GetError
   VESK_ERROR_UPLOAD_IN_PROGRESS (the file is not complete and may never be).
   An empty file is refused before anything is registered (0, state 6, VESK_ERROR_EMPTY_FILE); a file that
   changes while it uploads fails the upload (0, state 6, VESK_ERROR_SOURCE_CHANGED). */
VESK_API int64_t Vesk_Upload(const char* name, const char* path, int64_t size);
/* Bytes of data pieces uploaded by the current upload job. */
VESK_API int64_t Vesk_GetUploadSize(void);
/* Bytes the current upload job had uploaded at its last pause. */
VESK_API int64_t Vesk_UploadSkipSize(void);
/* Does nothing; kept for hosts that call it. */
VESK_API void Vesk_UploadState(void);
/* Resets the tokenizer; the argument is ignored. */
VESK_API void Vesk_TokenInit(const void* unused);
/* Splits text at every blank into tokens; the result carries no meaning. */
VESK_API int Vesk_Split(const char* text);
/* Token at index (taken as unsigned); an empty text when out of range, never null. */
VESK_API const char* Vesk_GetToken(int index);
/* Number of tokens of the last split, at most 3000. */
VESK_API int Vesk_GetTokenCount(void);

#ifdef __cplusplus
}
#endif

#endif /* VESK_VESK_H */
