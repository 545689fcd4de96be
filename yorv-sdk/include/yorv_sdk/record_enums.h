#pragma once
// Enumerations of the operation records that go on the wire as fixed texts.
#include <string_view>

namespace yorv_sdk {

enum class ACLType {
  Private,
  PublicRead,
  PublicReadWrite,
  AuthenticatedRead,
  BucketOwnerRead,
  BucketOwnerFullControl,
  BucketOwnerEntrusted,
};

enum class StorageClassType {
  Standard,
  Ia,
  ArchiveFr,
  IntelligentTiering,
  ColdArchive,
  Archive,
  DeepColdArchive,
};

// Source type of a document conversion.
enum class DocSrcType { Doc, Docx, Ppt, Pptx, Xls, Xlsx };

// Target type of a document conversion.
enum class DocDstType { Pdf, Html, Png, Jpg };

// The wire texts: "private", "STANDARD", "docx", "pdf", ...
std::string_view as_text(ACLType value) noexcept;
std::string_view as_text(StorageClassType value) noexcept;
std::string_view as_text(DocSrcType value) noexcept;
std::string_view as_text(DocDstType value) noexcept;

}  // namespace yorv_sdk
