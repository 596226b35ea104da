// The Win32 surface the engine is written against. On Windows this header is
// the system's; on Linux the declarations below are implemented by this folder.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#else

#include <pthread.h>
#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = int;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using NTSTATUS = LONG;
using HANDLE = void *;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR *;
using LPWSTR = WCHAR *;
using LPVOID = void *;
using LPCVOID = const void *;
using LPDWORD = DWORD *;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
// Not constexpr, because a reinterpret_cast is no constant expression. The value is all ones and
// so differs from null: in Win32 a failed CreateFileW returns this one, a failed
// CreateIoCompletionPort null, and a test for the wrong one misses the failure.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Both views share the same eight bytes, and on a little-endian machine LowPart is the low half: a
// QuadPart of 0x100000002 reads as LowPart 2 and HighPart 1. The sign lives in HighPart alone.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

// The file position is split into two unsigned halves: 5 GiB, 0x140000000, is OffsetHigh 1 and
// Offset 0x40000000. A pending request is known by this structure's address, so it must neither
// move nor be freed before the request completes.
struct OVERLAPPED {
    ULONG_PTR Internal;      // the request's errno (last_errno.h: request_errno)
    ULONG_PTR InternalHigh;  // bytes transferred once finished
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED *;

// One packet taken from a port. lpCompletionKey tells which association it came through,
// lpOverlapped which request; a posted packet carries whatever values its poster gave.
struct OVERLAPPED_ENTRY {
    ULONG_PTR lpCompletionKey;
    LPOVERLAPPED lpOverlapped;
    ULONG_PTR Internal;
    DWORD dwNumberOfBytesTransferred;
};
using LPOVERLAPPED_ENTRY = OVERLAPPED_ENTRY *;

// Never defined here, so code can pass a pointer, in practice null, but cannot build one.
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;

// Holds the pthread lock itself, not a pointer to it, so a lock in use must not be copied or
// moved.
struct SRWLOCK {
    pthread_rwlock_t rwlock;
};
using PSRWLOCK = SRWLOCK *;
// Writers are preferred, as SRW locks never starve an exclusive waiter; like SRW
// locks, a shared hold must then not be taken again by the same thread.
#define SRWLOCK_INIT                                                                               \
    { PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP }

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrl_type);

// Access, sharing, dispositions and flags.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;
// Dispositions are alternatives, not bits: CREATE_NEW | CREATE_ALWAYS would be 3, which is
// OPEN_EXISTING.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
// The same bit as GENERIC_WRITE. The two belong to different DWORD parameters of CreateFileW, so
// the compiler does not notice when they are swapped.
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
// With this mode a request that succeeds at once queues no packet, so its issuer must handle the
// result on the spot; waiting for a packet would hang.
inline constexpr UCHAR FILE_SKIP_COMPLETION_PORT_ON_SUCCESS = 0x1;
inline constexpr UCHAR FILE_SKIP_SET_EVENT_ON_HANDLE = 0x2;

// Console control events.
inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

// GetLastError codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_SEEK_ON_DEVICE = 132;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
// What an expired port wait reports in Win32; ERROR_TIMEOUT is a separate code, so a test for one
// does not catch the other.
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
// Comes with a FALSE return yet means the request was started: its buffer and OVERLAPPED stay in
// use until completion.
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

// The statuses Windows completes failed requests with; here only the number
// Python's OSError shows as winerror (windows_error_number.h).
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
// The top bit is set, so the cast to a signed 32-bit number turns negative: 0xC0000008 becomes
// -1073741816.
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
inline constexpr NTSTATUS STATUS_DISK_FULL = static_cast<NTSTATUS>(0xC000007Fu);
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = static_cast<NTSTATUS>(0xC00000A2u);
inline constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = static_cast<NTSTATUS>(0xC000011Fu);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120u);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = static_cast<NTSTATUS>(0xC0000185u);
inline constexpr NTSTATUS STATUS_FILE_TOO_LARGE = static_cast<NTSTATUS>(0xC0000904u);

// Errors.
DWORD GetLastError();
void SetLastError(DWORD code);

// Files.
HANDLE CreateFileW(LPCWSTR path, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
// Closing a port's handle need not end the port: files still associated with it keep it alive.
BOOL CloseHandle(HANDLE handle);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER *size);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER *new_position,
                      DWORD move_method);
// Cuts or extends the file at its current position, so SetFilePointerEx has to come first.
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
HANDLE GetCurrentProcess();
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE *target,
                     DWORD desired_access, BOOL inherit, DWORD options);

// Overlapped transfers and completion ports.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped);
// A null overlapped means every request on the file. Cancelling only asks: the request still
// completes, perhaps successfully, and its memory must last until then.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing_port, ULONG_PTR completion_key,
                              DWORD concurrent_threads);
// A time-out of 0 polls without blocking. At most count packets are taken, and removed receives
// how many entries were filled.
BOOL GetQueuedCompletionStatusEx(HANDLE port, LPOVERLAPPED_ENTRY entries, ULONG count,
                                 ULONG *removed, DWORD milliseconds, BOOL alertable);
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR completion_key,
                                LPOVERLAPPED overlapped);
BOOL SetFileCompletionNotificationModes(HANDLE file, UCHAR flags);

// Console control events.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);

// Locks.
void InitializeSRWLock(PSRWLOCK lock);
// A second shared hold by the same thread can deadlock: a writer queued in between waits for the
// first hold while the second waits behind the writer.
void AcquireSRWLockShared(PSRWLOCK lock);
void ReleaseSRWLockShared(PSRWLOCK lock);
void AcquireSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);

// C runtime descriptors.
std::intptr_t _get_osfhandle(int fd);
// As in the C runtime, success hands the handle to the descriptor: _close then closes both, and a
// separate CloseHandle would close it twice.
int _open_osfhandle(std::intptr_t handle, int flags);
int _close(int fd);

#endif
