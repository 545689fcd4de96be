/*
 * Turns enum values into fixed text through one switch per type, with no shared state and no
 * allocation. The returned views point at string literals, so they stay valid for the whole
 * program and callers may keep them. A value outside the listed enumerators yields an empty view
 * instead of an error, so a caller that must tell the two apart has to test for empty.
 */
#include "yorv_sdk/record_enums.h"

namespace yorv_sdk {

std::string_view as_text(ACLType value) noexcept {
  switch (value) {
    case ACLType::Private:
      return "private";
    case ACLType::PublicRead:
      return "public-read";
    case ACLType::PublicReadWrite:
      return "public-read-write";
    case ACLType::AuthenticatedRead:
      return "authenticated-read";
    case ACLType::BucketOwnerRead:
      return "bucket-owner-read";
    case ACLType::BucketOwnerFullControl:
      return "bucket-owner-full-control";
    case ACLType::BucketOwnerEntrusted:
      return "bucket-owner-entrusted";
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum. The switch
  // has no default label, so compiler switch warnings can still point out a newly added
  // enumerator.
  return {};
}

std::string_view as_text(StorageClassType value) noexcept {
  switch (value) {
    case StorageClassType::Standard:
      return "STANDARD";
    case StorageClassType::Ia:
      return "IA";
    case StorageClassType::ArchiveFr:
      return "ARCHIVE_FR";
    case StorageClassType::IntelligentTiering:
      return "INTELLIGENT_TIERING";
    case StorageClassType::ColdArchive:
      return "COLD_ARCHIVE";
    case StorageClassType::Archive:
      return "ARCHIVE";
    case StorageClassType::DeepColdArchive:
      return "DEEP_COLD_ARCHIVE";
  }
  return {};
}

std::string_view as_text(DocSrcType value) noexcept {
  switch (value) {
    case DocSrcType::Doc:
      return "doc";
    case DocSrcType::Docx:
      return "docx";
    case DocSrcType::Ppt:
      return "ppt";
    case DocSrcType::Pptx:
      return "pptx";
    case DocSrcType::Xls:
      return "xls";
    case DocSrcType::Xlsx:
      return "xlsx";
  }
  return {};
}

std::string_view as_text(DocDstType value) noexcept {
  switch (value) {
    case DocDstType::Pdf:
      return "pdf";
    case DocDstType::Html:
      return "html";
    case DocDstType::Png:
      return "png";
    case DocDstType::Jpg:
      return "jpg";
  }
  return {};
}

}  // namespace yorv_sdk
