/*
 * Declares the Python types of the asynchronous client and its streams, with the functions that
 * make them: a type pointer is null until its create function has run, and later calls return the
 * same type.
 */
#pragma once
#include <Python.h>

namespace yorvnativeclient {

extern PyTypeObject* yorv_async_client_type;
extern PyTypeObject* async_list_stream_type;
extern PyTypeObject* async_walk_stream_type;
extern PyTypeObject* async_iterator_stream_type;
extern PyTypeObject* async_write_stream_type;
extern PyTypeObject* async_read_stream_type;

PyTypeObject* create_yorv_async_client_type();
PyTypeObject* create_async_list_stream_type();
PyTypeObject* create_async_walk_stream_type();
PyTypeObject* create_async_iterator_stream_type();
PyTypeObject* create_async_write_stream_type();
PyTypeObject* create_async_read_stream_type();

}  // namespace yorvnativeclient
