// A path argument taken as Python's own open() takes it.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quorvelin::py {

struct PathArgument {
    // The name the system is given: the bytes os.fsencode gives, no NUL among them.
    std::string bytes;
    // os.fspath(argument), a str or bytes: OSError's filename, as for open().
    nanobind::object filename;
};

// str, bytes or any os.PathLike, through os.fspath. Throws nanobind::python_error
// (TypeError for another type, UnicodeEncodeError for a str the file system
// encoding cannot take) or ValueError("path must not contain NUL characters").
PathArgument path_argument(nanobind::handle argument);

}  // namespace quorvelin::py
