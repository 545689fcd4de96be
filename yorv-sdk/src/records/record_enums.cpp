/*
 * Maps document source and target types to lower-case text by switch, returning views of string
 * literals that need no owner. A value outside the enumerators falls past the switch and gives an
 * empty view.
 */
#include "yorv_sdk/records/record_enums.h"

namespace yorv_sdk {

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
