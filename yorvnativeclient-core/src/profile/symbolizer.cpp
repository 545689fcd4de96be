/*
 * Turns code addresses of the running process into readable function names. The constructor
 * records the loaded objects and their address ranges; a name is then looked up in a cache, next
 * in the symbol table of the object holding the address, which is read from its file on first
 * need, then through dladdr, and last falls back to a file name in brackets. Objects loaded after
 * construction are found only by dladdr. Cache and tables are filled without a lock here, so calls
 * on one object must not overlap.
 */
#include "yorvnativeclient_core/profile/symbolizer.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace yorvnativeclient_core::common {
namespace {

// The name is an offset, not a pointer, because the string holding the names moves as it grows
// during reading.
struct Symbol {
  std::uintptr_t value;  // relative to the object's load bias
  std::uint64_t size;
  std::uint32_t name_offset;
};

struct SymbolTable {
  std::vector<Symbol> symbols;  // by value
  std::string names;            // NUL-terminated names back to back
};

// A read-only mapping of a whole file, unmapped when it goes.
class MappedFile {
 public:
  // Any failure leaves data_ null, which at() answers with null, so users need no separate check
  // for opening. The mapping outlives the descriptor, which can be closed at once.
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      void* data =
          ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(data);
        size_ = static_cast<std::size_t>(info.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // `count` objects of T at `offset`, or null when the file is too short.
  template <class T>
  const T* at(std::uint64_t offset, std::uint64_t count = 1) const {
    // Testing offset first keeps the subtraction from wrapping, and dividing instead of
    // multiplying keeps a huge count from overflowing. With 1000 bytes, offset 900 and 24-byte
    // objects, 100 / 24 allows 4 of them; asking for 5 gives null.
    if (data_ == nullptr || offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(data_ + offset);
  }
  std::size_t size() const noexcept { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

bool is_function(const Elf64_Sym& symbol) {
  const unsigned type = ELF64_ST_TYPE(symbol.st_info);
  return (type == STT_FUNC || type == STT_GNU_IFUNC) && symbol.st_shndx != SHN_UNDEF &&
         symbol.st_value != 0;
}

// The function symbols of a 64-bit ELF file: its full table when it kept
// one, else its dynamic table. Anything malformed yields fewer symbols,
// never a read outside the file.
SymbolTable read_symbol_table(const std::string& path) {
  SymbolTable table;
  MappedFile file(path);
  const auto* header = file.at<Elf64_Ehdr>(0);
  if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(Elf64_Shdr)) {
    return table;
  }
  const auto* sections = file.at<Elf64_Shdr>(header->e_shoff, header->e_shnum);
  if (sections == nullptr) return table;
  const Elf64_Shdr* chosen = nullptr;
  for (std::size_t i = 0; i < header->e_shnum; ++i) {
    // A full table replaces a dynamic one chosen earlier, while a dynamic one is taken only when
    // nothing is chosen yet, so the order of the sections does not matter.
    if (sections[i].sh_type == SHT_SYMTAB) chosen = &sections[i];
    if (sections[i].sh_type == SHT_DYNSYM && chosen == nullptr) chosen = &sections[i];
  }
  if (chosen == nullptr || chosen->sh_link >= header->e_shnum) return table;
  const Elf64_Shdr& strings = sections[chosen->sh_link];
  const auto* symbols = file.at<Elf64_Sym>(chosen->sh_offset, chosen->sh_size / sizeof(Elf64_Sym));
  const char* names = file.at<char>(strings.sh_offset, strings.sh_size);
  if (symbols == nullptr || names == nullptr) return table;

  const std::size_t count = chosen->sh_size / sizeof(Elf64_Sym);
  for (std::size_t i = 0; i < count; ++i) {
    const Elf64_Sym& symbol = symbols[i];
    if (!is_function(symbol) || symbol.st_name >= strings.sh_size) continue;
    const char* name = names + symbol.st_name;
    const std::size_t length = strnlen(name, strings.sh_size - symbol.st_name);
    // A length equal to the rest of the string table means that no NUL was found, so the name is
    // dropped as unterminated.
    if (length == 0 || length == strings.sh_size - symbol.st_name) continue;
    table.symbols.push_back(
        Symbol{symbol.st_value, symbol.st_size, static_cast<std::uint32_t>(table.names.size())});
    table.names.append(name, length).push_back('\0');
  }
  // Aliases share an address; keep the one with a size.
  std::stable_sort(table.symbols.begin(), table.symbols.end(),
                   [](const Symbol& a, const Symbol& b) {
                     // std::unique keeps the first of each run, so the larger size must sort
                     // first: of sizes 0 and 48 at one address, 48 stays.
                     return a.value != b.value ? a.value < b.value : a.size > b.size;
                   });
  table.symbols.erase(
      std::unique(table.symbols.begin(), table.symbols.end(),
                  [](const Symbol& a, const Symbol& b) { return a.value == b.value; }),
      table.symbols.end());
  return table;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string executable_path() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path));
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "exe";
}

}  // namespace

struct Symbolizer::Module {
  std::string path;
  std::string file_name;  // shown for addresses without a symbol
  std::uintptr_t bias = 0;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;  // loaded [begin, end)
  std::optional<SymbolTable> table;

  bool contains(std::uintptr_t address) const {
    return std::any_of(ranges.begin(), ranges.end(), [&](const auto& range) {
      return address >= range.first && address < range.second;
    });
  }

  // The function symbol holding `address`, or nothing.
  const char* lookup(std::uintptr_t address) {
    // A file that cannot be read leaves an empty table, which still counts as set, so it is not
    // read again.
    if (!table) table = read_symbol_table(path);
    const std::uintptr_t relative = address - bias;
    // The candidate is the last symbol starting at or before the address. With one at 0x1000 of
    // size 0x40 and the next at 0x1100, 0x1020 belongs to the first and 0x1050 falls in the gap. A
    // symbol of size 0 is taken to reach up to the next one.
    auto after = std::upper_bound(
        table->symbols.begin(), table->symbols.end(), relative,
        [](std::uintptr_t value, const Symbol& symbol) { return value < symbol.value; });
    if (after == table->symbols.begin()) return nullptr;
    const Symbol& symbol = *std::prev(after);
    if (symbol.size != 0 && relative - symbol.value >= symbol.size) return nullptr;
    return table->names.data() + symbol.name_offset;
  }
};

Symbolizer::Symbolizer() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& modules = *static_cast<std::vector<std::unique_ptr<Module>>*>(data);
        auto module = std::make_unique<Module>();
        const bool main_program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
        module->path = main_program ? "/proc/self/exe" : info->dlpi_name;
        // base_name returns a view into its argument; the copy into file_name is made before the
        // temporary path is destroyed.
        module->file_name = base_name(main_program ? executable_path() : module->path);
        module->bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
          module->ranges.emplace_back(begin, begin + segment.p_memsz);
        }
        modules.push_back(std::move(module));
        return 0;
      },
      &modules_);
}

// Defined here because destroying the modules needs the complete Module type.
Symbolizer::~Symbolizer() = default;

Symbolizer::Module* Symbolizer::module_of(std::uintptr_t address) {
  for (const auto& module : modules_) {
    if (module->contains(address)) return module.get();
  }
  return nullptr;
}

const std::string& Symbolizer::function_name(std::uintptr_t address, bool is_return_address) {
  // A return address points behind the call, and a call ending its function would put it in the
  // next one. For a function at 0x1000 of size 0x40, return address 0x1040 becomes 0x103f and
  // stays inside. The cache is keyed by the adjusted address.
  if (is_return_address && address != 0) --address;
  auto found = names_.find(address);
  if (found == names_.end()) found = names_.emplace(address, resolve(address)).first;
  return found->second;
}

std::string Symbolizer::resolve(std::uintptr_t address) {
  Module* module = module_of(address);
  if (module != nullptr) {
    if (const char* name = module->lookup(address)) return demangle(name);
  }
  Dl_info info{};
  // Asked second because dladdr sees only dynamic symbols, while a file's full table also names
  // static functions.
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0) {
    if (info.dli_sname != nullptr) return demangle(info.dli_sname);
    if (info.dli_fname != nullptr) return fmt::format("[{}]", base_name(info.dli_fname));
  }
  if (module != nullptr) return fmt::format("[{}]", module->file_name);
  return "[unknown]";
}

// Names that are not mangled, such as those of C functions, make the call fail and come back
// unchanged; "_Z3foov" becomes "foo()". The buffer comes from malloc, hence free.
std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) {
    std::free(readable);
    return name;
  }
  std::string result(readable);
  std::free(readable);
  return result;
}

}  // namespace yorvnativeclient_core::common
