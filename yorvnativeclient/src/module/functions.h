#pragma once
#include <Python.h>

namespace yorvnativeclient {

// The module functions, in registration order.
extern PyMethodDef module_functions[];

}  // namespace yorvnativeclient
