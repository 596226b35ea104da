// CreateFileW and the synchronous file calls on real files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_opening.h"
#include "platform/last_errno.h"
#include "test_platform_support.h"

using namespace platform_test;
using quorvelin::platform::FileFacts;
using quorvelin::platform::last_errno;

namespace {

// Every disposition row opens with both rights, since TRUNCATE_EXISTING without write access is
// refused as an invalid parameter before the file matters.
constexpr DWORD read_write = GENERIC_READ | GENERIC_WRITE;

// One row drives both disposition tests: CreateFileW is held to it as written, the engine's open
// with ERROR_ALREADY_EXISTS read as plain success.
struct DispositionCase {
    const char *name;
    DWORD disposition;
    bool existing;
    bool opens;
    DWORD last_error;      // after the call, success or failure
    int errno_value;       // the errno behind it
    const char *content;   // of the file afterwards; null when it must not exist
};

// Each of the five dispositions meets an existing and a missing file. ERROR_ALREADY_EXISTS
// accompanies an open that succeeded, whereas ERROR_FILE_EXISTS is CREATE_NEW's failure; both have
// EEXIST behind them.
const DispositionCase disposition_cases[] = {
    {"create_new_existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, EEXIST, "old"},
    {"create_new_missing", CREATE_NEW, false, true, ERROR_SUCCESS, 0, ""},
    {"create_always_existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, EEXIST, ""},
    {"create_always_missing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, 0, ""},
    {"open_existing_existing", OPEN_EXISTING, true, true, ERROR_SUCCESS, 0, "old"},
    {"open_existing_missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ENOENT, nullptr},
    {"open_always_existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, EEXIST, "old"},
    {"open_always_missing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, 0, ""},
    {"truncate_existing_existing", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, 0, ""},
    {"truncate_existing_missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ENOENT,
     nullptr},
};

TEST(PlatformCreateFile, DispositionsOnExistingAndMissingFiles) {
    for (const DispositionCase &c : disposition_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("f");
        if (c.existing)
            write_file(path, "old");
        // A successful call must overwrite this value too: in open_existing_existing the last
        // error has to be ERROR_SUCCESS, so a call that left 12345 standing would fail the row.
        SetLastError(12345);
        Handle h = open_file(path, read_write, c.disposition);
        EXPECT_EQ(h.valid(), c.opens);
        EXPECT_EQ(GetLastError(), c.last_error);
        EXPECT_EQ(last_errno(), c.errno_value);
        // Null and "" differ: null demands that the failed open created nothing, "" that a file is
        // there and empty.
        if (c.content == nullptr) {
            EXPECT_FALSE(exists(path));
        } else {
            EXPECT_EQ(read_file(path), c.content);
        }
    }
}

// The engine's open lands on the same files in one step: it cannot tell whether
// the file existed, and reports what its fstat saw of the file it opened.
TEST(PlatformCreateFile, EnginesOpenGivesEachDispositionsFileAndItsFacts) {
    for (const DispositionCase &c : disposition_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("f");
        if (c.existing)
            write_file(path, "old");
        SetLastError(12345);
        // S_ISREG is false for both start values, so the mode check below passes only if the call
        // has filled the facts in.
        FileFacts facts{0, 12345};
        Handle h(quorvelin::platform::open_file(path.c_str(), read_write, c.disposition,
                                                FILE_FLAG_OVERLAPPED, &facts));
        EXPECT_EQ(h.valid(), c.opens);
        // True for create_always_existing and open_always_existing only. Those two rows expect
        // ERROR_SUCCESS and errno 0 here, while create_new_existing keeps its ERROR_FILE_EXISTS
        // because that open fails.
        const bool existed_then = c.last_error == ERROR_ALREADY_EXISTS;
        EXPECT_EQ(GetLastError(), existed_then ? ERROR_SUCCESS : c.last_error);
        EXPECT_EQ(last_errno(), existed_then ? 0 : c.errno_value);
        if (c.content == nullptr) {
            EXPECT_FALSE(exists(path));
        } else {
            EXPECT_EQ(read_file(path), c.content);
        }
        if (c.opens) {
            EXPECT_TRUE(S_ISREG(facts.mode));
            // No row that opens has null content, so building the string is valid. The size is the
            // one after the disposition took effect: create_always_existing starts with 3 bytes
            // and must report 0, open_always_existing must report 3.
            EXPECT_EQ(facts.size, std::string(c.content).size());
        }
    }
}

struct BadRequestCase {
    const char *name;
    DWORD access;
    DWORD disposition;
};

// The values 0 and 6 lie just outside the dispositions, which run from CREATE_NEW (1) to
// TRUNCATE_EXISTING (5).
TEST(PlatformCreateFile, RefusesMeaninglessRequestsWithInvalidParameter) {
    const BadRequestCase cases[] = {
        {"disposition_zero", GENERIC_READ, 0},
        {"disposition_six", GENERIC_READ, 6},
        {"unknown_access_bit", 0x10000000u, OPEN_EXISTING},
        {"truncate_without_write", GENERIC_READ, TRUNCATE_EXISTING},
    };
    TempDir dir;
    // The file exists, so a refusal cannot be put down to a missing name, and its content shows
    // afterwards whether a refused request touched it.
    write_file(dir.file("f"), "x");
    for (const BadRequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = open_file(dir.file("f"), c.access, c.disposition);
        EXPECT_FALSE(h.valid());
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(read_file(dir.file("f")), "x");
}

TEST(PlatformCreateFile, MissingFileAndMissingFolderOnTheWayDiffer) {
    TempDir dir;
    write_file(dir.file("plain"), "x");
    ::mkdir(dir.file("sub").c_str(), 0755);
    // The errno alone cannot decide the code: "sub/missing" and "nofolder/missing" both give
    // ENOENT, yet only the second lacks its folder and becomes ERROR_PATH_NOT_FOUND. Callers that
    // need the system's own answer read it through last_errno.
    const struct {
        std::string path;
        DWORD error;
        int errno_value;  // what open(2) said, kept behind the code
    } cases[] = {
        {dir.file("missing"), ERROR_FILE_NOT_FOUND, ENOENT},
        {dir.file("sub/missing"), ERROR_FILE_NOT_FOUND, ENOENT},
        {dir.file("nofolder/missing"), ERROR_PATH_NOT_FOUND, ENOENT},
        {dir.file("nofolder/deeper/missing"), ERROR_PATH_NOT_FOUND, ENOENT},
        {dir.file("plain/missing"), ERROR_PATH_NOT_FOUND, ENOTDIR},  // a file on the way
        {"", ERROR_PATH_NOT_FOUND, ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Handle h = open_file(c.path, GENERIC_READ, OPEN_EXISTING);
        EXPECT_FALSE(h.valid());
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(last_errno(), c.errno_value);
    }
}

TEST(PlatformCreateFile, FolderOpensOnlyWithBackupSemantics) {
    TempDir dir;
    // On Linux open(2) lets a folder be opened for reading, so EISDIR for access 0 and
    // GENERIC_READ has to come from the layer's own check; only for writing would the system
    // refuse by itself.
    const DWORD accesses[] = {0, GENERIC_READ, read_write};
    for (DWORD access : accesses) {
        SCOPED_TRACE(access);
        Handle plain = open_file(dir.path(), access, OPEN_EXISTING);
        EXPECT_FALSE(plain.valid());
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(last_errno(), EISDIR);
    }
    // The same folder and access as in the refused GENERIC_READ round, so the flag alone makes the
    // difference.
    Handle backup = open_file(dir.path(), GENERIC_READ, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_TRUE(backup.valid());
}

TEST(PlatformCreateFile, NamesAreUtf16AndLoneSurrogatesAreRefused) {
    TempDir dir;
    // The last four bytes are U+1F4C1, which UTF-16 spells as a surrogate pair: proper pairs must
    // pass, in contrast to the lone halves below.
    Handle h = open_file(dir.file("grüße-\xF0\x9F\x93\x81"), GENERIC_WRITE, CREATE_NEW);
    ASSERT_TRUE(h.valid());
    EXPECT_TRUE(exists(dir.file("grüße-\xF0\x9F\x93\x81")));

    // The values are the ends of the high range (D800, DBFF) and of the low range (DC00, DFFF),
    // plus DC7F and DD00, the neighbours of the DC80..DCFF block that is accepted as escaped
    // bytes.
    for (char16_t lone : {u'\xD800', u'\xDBFF', u'\xDC00', u'\xDC7F', u'\xDD00', u'\xDFFF'}) {
        SCOPED_TRACE(static_cast<unsigned>(lone));
        std::u16string broken = wide(dir.file("x"));
        // At the end of the name nothing can follow to complete a high surrogate, and the "x"
        // before it cannot pair with a low one.
        broken.push_back(lone);
        // CREATE_ALWAYS would succeed for a well-formed name in this folder, so the failure is due
        // to the surrogate.
        EXPECT_EQ(CreateFileW(broken.c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_EQ(last_errno(), EINVAL);
    }
}

// Python's surrogateescape carries a byte that is not UTF-8 as U+DC80..U+DCFF;
// the layer gives the system that byte again.
TEST(PlatformCreateFile, EscapedBytesNameTheFileWithThoseBytes) {
    TempDir dir;
    std::u16string name = wide(dir.file("raw-"));
    // Each escape stands for its low byte, U+DCFF for FF and U+DC80 for 80, while the ordinary
    // U+00E9 is encoded as UTF-8, C3 A9. Both kinds mix in one name.
    name += u"\xDCFF\xDC80-\u00E9";
    Handle h(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(h.valid());
    EXPECT_TRUE(exists(dir.file("raw-\xFF\x80-\xC3\xA9")));
}

// The engine's open gives the system the bytes it is given, whatever they spell:
// no name is refused for its encoding, and one opens the file CreateFileW's
// escaped spelling opens.
TEST(PlatformCreateFile, EnginesOpenNamesTheFileWithTheBytesGiven) {
    TempDir dir;
    const std::string names[] = {
        dir.file("raw-\xFF\x80-\xC3\xA9"),
        dir.file("\xED\xA0\x80"),  // a surrogate encoded in UTF-8
        dir.file("\xC0\xAF"),       // an overlong '/': one byte of a name, no separator
        dir.file("back\\slash"),  // one name, no folder
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        // CREATE_NEW fails on a file that is already there, so success also shows that no two of
        // these names were folded into one.
        Handle created(quorvelin::platform::open_file(name.c_str(), GENERIC_WRITE, CREATE_NEW,
                                                      FILE_FLAG_OVERLAPPED, nullptr));
        ASSERT_TRUE(created.valid());
        EXPECT_TRUE(exists(name));
    }
    // Relies on the loop having created the first name: OPEN_EXISTING finds it only if the escaped
    // UTF-16 spelling turns into exactly the same bytes.
    std::u16string escaped = wide(dir.file("raw-"));
    escaped += u"\xDCFF\xDC80-\u00E9";
    Handle again(CreateFileW(escaped.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(again.valid());
}

// A null name is a bad parameter, whereas an empty one is a path that leads nowhere, with the same
// codes CreateFileW gives for "".
TEST(PlatformCreateFile, EnginesOpenRefusesNoNameAndAnEmptyOne) {
    SetLastError(0);
    EXPECT_EQ(quorvelin::platform::open_file(nullptr, GENERIC_READ, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(last_errno(), EINVAL);
    EXPECT_EQ(quorvelin::platform::open_file("", GENERIC_READ, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(last_errno(), ENOENT);
}

TEST(PlatformCreateFile, DescriptorIsCloseOnExecAndAccessZeroOpens) {
    TempDir dir;
    write_file(dir.file("f"), "abc");
    // Access 0 asks for neither reading nor writing, yet the handle must still answer queries such
    // as the size.
    Handle h = open_file(dir.file("f"), 0, OPEN_EXISTING);
    ASSERT_TRUE(h.valid());
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h.get(), &size));
    EXPECT_EQ(size.QuadPart, 3);
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h.get()), 0);
    ASSERT_GE(fd, 0);
    // With this flag the descriptor is closed when the process starts another program through
    // exec, so that program cannot hold the file open.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    _close(fd);
}

// Root passes every permission check, so the child drops to nobody first.
TEST(PlatformCreateFile, PermissionDeniedByTheSystemIsAccessDenied) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The folder is opened to all with 0755 and the file closed with 0600, so the refusal the
    // child meets is about the file and not the way to it.
    const std::string path = dir.file("secret");
    write_file(path, "x");
    ::chmod(path.c_str(), 0600);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // Exit code 2 means the drop failed, which the parent turns into a skip. The child leaves
        // through _exit and so never returns into the test runner.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const std::u16string name = wide(path);
        const HANDLE h =
            CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ::_exit(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "cannot drop to uid 65534 here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The layer checks access before the system sees the call, as the Windows I/O
// manager does: the calls need write access whatever the descriptor allows.
TEST(PlatformFileCalls, TruncateAndFlushNeedWriteAccess) {
    TempDir dir;
    write_file(dir.file("f"), "0123456789");
    const struct {
        DWORD access;
        bool allowed;
    } cases[] = {{0, false}, {GENERIC_READ, false}, {GENERIC_WRITE, true}, {read_write, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.access);
        Handle h = open_file(dir.file("f"), c.access, OPEN_EXISTING);
        ASSERT_TRUE(h.valid());
        // Refused as Linux refuses a descriptor not open for writing: EBADF.
        EXPECT_EQ(FlushFileBuffers(h.get()), c.allowed ? TRUE : FALSE);
        if (!c.allowed) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            EXPECT_EQ(last_errno(), EBADF);
        }
        // A new handle's file pointer is at 0, so an allowed call cuts the file to nothing.
        EXPECT_EQ(SetEndOfFile(h.get()), c.allowed ? TRUE : FALSE);
        if (!c.allowed) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            EXPECT_EQ(last_errno(), EBADF);
        }
        // Puts back the ten bytes for the next access, whether or not this round truncated them.
        write_file(dir.file("f"), "0123456789");
    }
}

TEST(PlatformFileCalls, EndOfFileFollowsTheFilePointer) {
    TempDir dir;
    write_file(dir.file("f"), "0123456789");
    Handle h = open_file(dir.file("f"), read_write, OPEN_EXISTING);
    ASSERT_TRUE(h.valid());
    LARGE_INTEGER to{}, at{};
    // Six back from the end of ten bytes is position 4, so "0123" remains.
    to.QuadPart = -6;
    ASSERT_TRUE(SetFilePointerEx(h.get(), to, &at, FILE_END));
    EXPECT_EQ(at.QuadPart, 4);
    ASSERT_TRUE(SetEndOfFile(h.get()));
    EXPECT_EQ(read_file(dir.file("f")), "0123");

    // The pointer may go past the end, here from a 4-byte file to 16; the seek changes no length,
    // SetEndOfFile then extends the file.
    to.QuadPart = 16;
    ASSERT_TRUE(SetFilePointerEx(h.get(), to, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h.get()));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h.get(), &size));
    EXPECT_EQ(size.QuadPart, 16);

    to.QuadPart = -1;
    EXPECT_FALSE(SetFilePointerEx(h.get(), to, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // 3 is no move method, those being 0 to 2. The distance is still -1, so the answer also shows
    // that the method is judged before the position.
    EXPECT_FALSE(SetFilePointerEx(h.get(), to, nullptr, 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Moving by zero from the current position only reads the pointer; 16 proves that the two
    // refused seeks left it alone.
    ASSERT_TRUE(SetFilePointerEx(h.get(), LARGE_INTEGER{}, &at, FILE_CURRENT));
    EXPECT_EQ(at.QuadPart, 16);
}

// A child process with a small file size limit meets EFBIG from the system.
TEST(PlatformFileCalls, LengthBeyondTheSizeLimitIsFileTooLarge) {
    TempDir dir;
    // Opened before the fork, so that the child inherits the descriptor and the parent can measure
    // the same file afterwards.
    Handle h = open_file(dir.file("f"), read_write, CREATE_NEW);
    ASSERT_TRUE(h.valid());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Set in the child alone, or the rest of the test process would be limited too. SIGXFSZ is
        // ignored first because its default action kills the process before the call could return
        // EFBIG.
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        LARGE_INTEGER to{};
        // 4096 is above the limit of 1024. The seek itself is not limited, as it does not grow the
        // file.
        to.QuadPart = 4096;
        SetFilePointerEx(h.get(), to, nullptr, FILE_BEGIN);
        const bool refused = !SetEndOfFile(h.get()) && GetLastError() == ERROR_FILE_TOO_LARGE;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h.get(), &size));
    // The refused call must not have extended the file part of the way, for instance to the limit.
    EXPECT_EQ(size.QuadPart, 0);
}

TEST(PlatformFileCalls, InvalidHandlesAreRefused) {
    // Both are what failed opens return: CreateIoCompletionPort gives null, CreateFileW gives
    // INVALID_HANDLE_VALUE.
    const HANDLE invalid[] = {nullptr, INVALID_HANDLE_VALUE};
    for (HANDLE h : invalid) {
        LARGE_INTEGER size{};
        EXPECT_FALSE(GetFileSizeEx(h, &size));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(FlushFileBuffers(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

}  // namespace
