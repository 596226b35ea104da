// A file that a process made by fork inherited from its parent: its session
// stayed with the parent's engine, so the child's engine does not know it.
#pragma once

#include <Python.h>

namespace quorvelin::file {

// A future of the running loop, failed with RuntimeError("file was opened in the
// parent process"); null with a Python error set when no loop runs.
PyObject *opened_in_parent_future();

}  // namespace quorvelin::file
