#pragma once
// Operations on the files, folders and spaces of the service, one REST
// request each (and its retries).
#include <memory>

#include "drell_sdk/client/client.h"
#include "drell_sdk/types/file_changes.h"
#include "drell_sdk/types/files.h"
#include "drell_sdk/types/get_file.h"
#include "drell_sdk/types/spaces.h"
#include "drell_sdk/types/uploads.h"

namespace drell_sdk::file {

using client::Client;
template <class T>
using Future = asio::awaitable<error::Result<T>>;

// GET of the file: the answer's metadata and its body, streamed as the
// caller reads it (paced by the input's limiter; an unranged download is
// checked against its CRC-64 when the client checks CRC-64s). An If-Match
// that no header may carry fails before anything is sent; such a Range is
// left out.
Future<std::shared_ptr<types::GetFileOutput>> get_file(const Client& client,
                                                       types::GetFileInput input);
// HEAD of the file.
Future<types::HeadFileOutput> head_file(const Client& client, types::HeadFileInput input);
// POST of the whole file. Without a content type the path's extension
// names one (when the client does that), else "application/octet-stream".
// The CRC-64 of the bytes sent must equal the answer's.
Future<types::PutFileOutput> put_file(const Client& client, types::PutFileInput input);
// One page of a space's files and folders.
Future<types::ListFilesOutput> list_files(const Client& client, types::ListFilesInput input);
Future<types::DeleteFileOutput> delete_file(const Client& client, types::DeleteFileInput input);
Future<types::DeleteFolderOutput> delete_folder(const Client& client,
                                                types::DeleteFolderInput input);
Future<types::RenameFileOutput> rename_file(const Client& client, types::RenameFileInput input);
Future<types::RenameFolderOutput> rename_folder(const Client& client,
                                                types::RenameFolderInput input);
Future<types::CopyFileOutput> copy_file(const Client& client, types::CopyFileInput input);
Future<types::SetMetaOutput> set_meta(const Client& client, types::SetMetaInput input);
Future<types::ListSpacesOutput> list_spaces(const Client& client, types::ListSpacesInput input);
Future<types::GetSpaceOutput> get_space(const Client& client, std::string instance_id,
                                        std::string space_id);

}  // namespace drell_sdk::file
