// A path argument taken as Python's own open() takes it.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quorvelin::py {

struct PathArgument {
    // The name for CreateFileW: the bytes os.fsencode gives, decoded as UTF-8,
    // each undecodable byte as the lone surrogate U+DC80..U+DCFF that
    // surrogateescape makes of it (the platform layer turns it back into the byte).
    std::u16string wide;
    // os.fspath(argument), a str or bytes: OSError's filename, as for open().
    nanobind::object filename;
};

// str, bytes or any os.PathLike, through os.fspath. Throws nanobind::python_error
// (TypeError for another type, UnicodeEncodeError for a str the file system
// encoding cannot take) or ValueError("path must not contain NUL characters").
PathArgument path_argument(nanobind::handle argument);

}  // namespace quorvelin::py
