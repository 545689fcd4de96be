#pragma once
// Enumerations of the operation records that go on the wire as fixed texts.
#include <string_view>

#include "yorv_sdk/records/enumeration.h"

namespace yorv_sdk {

// Source type of a document conversion.
enum class DocSrcType { Doc, Docx, Ppt, Pptx, Xls, Xlsx };

// Target type of a document conversion.
enum class DocDstType { Pdf, Html, Png, Jpg };

// The wire texts: "docx", "pdf", ...
std::string_view as_text(DocSrcType value) noexcept;
std::string_view as_text(DocDstType value) noexcept;

}  // namespace yorv_sdk
