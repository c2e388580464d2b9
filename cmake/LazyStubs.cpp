// lazystubs <inputs-file> <out.S>: writes x86-64 stubs for exactly the functions our objects
// import from the libraries loaded on first call (cmake/LazyLibs.cmake).
//
// <inputs-file> has one "lazy <lib.so>", "keep <lib.so>" or "input <archive or object>" per line.
// Per function `f` of a lazy library L:
//   f:         jmp *table_L[i]          table_L[i] starts at entry_L_i
//   entry_L_i: push $i; jmp resolve_L   resolve_L keeps the argument registers, calls
//                                       qvLazyResolve (LazyResolve.cpp), which opens L once and
//                                       fills table_L, then jumps on to table_L[i]
// A data symbol cannot be reached through a jump: importing one from such a library fails here.
// Functions that a kept library (the C and C++ runtime, OpenSSL) also exports are left alone.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "lazystubs: %s\n", why.c_str());
    std::exit(1);
}

struct Mapped {
    const unsigned char* data = nullptr;
    size_t size = 0;
    explicit Mapped(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("cannot open " + path);
        struct stat st {};
        fstat(fd, &st);
        size = static_cast<size_t>(st.st_size);
        void* p = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
        close(fd);
        if (p == MAP_FAILED) fail("cannot map " + path);
        data = static_cast<const unsigned char*>(p);
    }
    ~Mapped() { munmap(const_cast<unsigned char*>(data), size); }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
};

// One ELF64 little-endian file in memory (a shared library, or an object inside an archive).
class Elf {
public:
    Elf(const unsigned char* p, size_t n, std::string name) : p_(p), n_(n), name_(std::move(name)) {
        if (n < sizeof(Elf64_Ehdr) || std::memcmp(p, ELFMAG, SELFMAG) != 0 || p[EI_CLASS] != ELFCLASS64)
            fail(name_ + ": not a 64-bit ELF file");
        auto* eh = reinterpret_cast<const Elf64_Ehdr*>(p);
        if (eh->e_shoff + size_t(eh->e_shnum) * sizeof(Elf64_Shdr) > n) fail(name_ + ": bad section table");
        sh_ = reinterpret_cast<const Elf64_Shdr*>(p + eh->e_shoff);
        shnum_ = eh->e_shnum;
    }
    const Elf64_Shdr* section(uint32_t type) const {
        for (size_t i = 0; i < shnum_; ++i)
            if (sh_[i].sh_type == type) return &sh_[i];
        return nullptr;
    }
    std::string_view string(const Elf64_Shdr& strtab, uint64_t offset) const {
        if (strtab.sh_offset + offset >= n_) fail(name_ + ": bad string offset");
        auto* s = reinterpret_cast<const char*>(p_ + strtab.sh_offset + offset);
        return {s, strnlen(s, n_ - strtab.sh_offset - offset)};
    }
    // Calls fn(name, symbol) for every global or weak symbol of the table of `type`.
    template <typename Fn>
    void symbols(uint32_t type, Fn fn) const {
        const Elf64_Shdr* table = section(type);
        if (!table) return;
        if (table->sh_link >= shnum_ || table->sh_offset + table->sh_size > n_) fail(name_ + ": bad symbol table");
        const Elf64_Shdr& strtab = sh_[table->sh_link];
        auto* syms = reinterpret_cast<const Elf64_Sym*>(p_ + table->sh_offset);
        for (size_t i = 1; i < table->sh_size / sizeof(Elf64_Sym); ++i) {
            unsigned bind = ELF64_ST_BIND(syms[i].st_info);
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            if (syms[i].st_name == 0) continue;
            fn(string(strtab, syms[i].st_name), syms[i]);
        }
    }
    std::string soname() const {
        const Elf64_Shdr* dyn = section(SHT_DYNAMIC);
        if (!dyn || dyn->sh_link >= shnum_) return {};
        auto* d = reinterpret_cast<const Elf64_Dyn*>(p_ + dyn->sh_offset);
        for (size_t i = 0; i < dyn->sh_size / sizeof(Elf64_Dyn) && d[i].d_tag != DT_NULL; ++i)
            if (d[i].d_tag == DT_SONAME) return std::string(string(sh_[dyn->sh_link], d[i].d_un.d_val));
        return {};
    }

private:
    const unsigned char* p_;
    size_t n_;
    std::string name_;
    const Elf64_Shdr* sh_ = nullptr;
    size_t shnum_ = 0;
};

struct Export {
    size_t library;
    bool function;
};

// What our objects define and what they leave undefined.
void scanObject(const Elf& elf, std::set<std::string>& defined, std::set<std::string>& undefined) {
    elf.symbols(SHT_SYMTAB, [&](std::string_view name, const Elf64_Sym& s) {
        (s.st_shndx == SHN_UNDEF ? undefined : defined).emplace(name);
    });
}

void scanInput(const std::string& path, std::set<std::string>& defined, std::set<std::string>& undefined) {
    Mapped m(path);
    static const char arMagic[] = "!<arch>\n";
    if (m.size >= 8 && std::memcmp(m.data, arMagic, 8) == 0) {
        size_t at = 8;
        while (at + 60 <= m.size) {
            const char* h = reinterpret_cast<const char*>(m.data + at);
            size_t size = std::strtoull(std::string(h + 48, 10).c_str(), nullptr, 10);
            std::string member(h, 16);
            at += 60;
            if (at + size > m.size) fail(path + ": truncated archive");
            // "/" and "/SYM64/" are symbol indexes, "//" the long-name table.
            if (member[0] != '/' || (member[1] != ' ' && member[1] != '/' && member[1] != 'S'))
                scanObject(Elf(m.data + at, size, path), defined, undefined);
            at += size + (size & 1);
        }
    } else {
        scanObject(Elf(m.data, m.size, path), defined, undefined);
    }
}

std::string demangled(const std::string& name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? std::string(d) + " (" + name + ")" : name;
    std::free(d);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: lazystubs <inputs-file> <out.S>");
    std::ifstream list(argv[1]);
    if (!list) fail(std::string("cannot read ") + argv[1]);
    std::vector<std::string> lazy, keep, inputs;
    for (std::string line; std::getline(list, line);) {
        if (line.empty()) continue;
        auto space = line.find(' ');
        std::string kind = line.substr(0, space), path = space == std::string::npos ? "" : line.substr(space + 1);
        if (path.empty()) continue;
        (kind == "lazy" ? lazy : kind == "keep" ? keep : inputs).push_back(path);
    }

    std::set<std::string> defined, undefined;
    for (const auto& in : inputs) scanInput(in, defined, undefined);

    std::set<std::string> kept;
    for (const auto& path : keep) {
        Mapped m(path);
        Elf(m.data, m.size, path).symbols(SHT_DYNSYM, [&](std::string_view name, const Elf64_Sym& s) {
            if (s.st_shndx != SHN_UNDEF) kept.emplace(name);
        });
    }

    std::vector<std::string> sonames;
    std::map<std::string, Export, std::less<>> exports;
    for (const auto& path : lazy) {
        Mapped m(path);
        Elf elf(m.data, m.size, path);
        std::string soname = elf.soname();
        if (soname.empty()) fail(path + " has no SONAME");
        sonames.push_back(soname);
        elf.symbols(SHT_DYNSYM, [&](std::string_view name, const Elf64_Sym& s) {
            if (s.st_shndx == SHN_UNDEF || ELF64_ST_VISIBILITY(s.st_other) == STV_HIDDEN) return;
            unsigned type = ELF64_ST_TYPE(s.st_info);
            exports.try_emplace(std::string(name), Export{sonames.size() - 1, type == STT_FUNC || type == STT_GNU_IFUNC});
        });
    }

    std::vector<std::vector<std::string>> functions(sonames.size());
    std::vector<std::string> data;
    for (const auto& name : undefined) {
        auto e = exports.find(name);
        if (e == exports.end() || defined.count(name) || kept.count(name)) continue;
        if (e->second.function)
            functions[e->second.library].push_back(name);
        else
            data.push_back("  " + demangled(name) + " from " + sonames[e->second.library]);
    }
    if (!data.empty()) {
        std::string text;
        for (const auto& d : data) text += d + "\n";
        fail("our code reads data of a library loaded on first call, which a stub cannot reach; call a function "
             "instead (a C interface, a get_type() function):\n" + text);
    }

    // Says nothing unless it fails: a build's progress stays on one line. Each library's count of
    // functions is in the file written.
    std::ostringstream s;
    s << "# Written by lazystubs (cmake/LazyStubs.cpp): the libraries loaded on first call.\n"
      << "\t.section .note.GNU-stack,\"\",@progbits\n";
    for (size_t lib = 0; lib < sonames.size(); ++lib) {
        const auto& names = functions[lib];  // sorted: they come from a set
        if (names.empty()) continue;
        const std::string L = "qvlazy_" + std::to_string(lib);
        s << "\n# " << sonames[lib] << ": " << names.size() << " functions\n\t.text\n";
        for (size_t i = 0; i < names.size(); ++i)
            s << "\t.p2align 4\n\t.globl " << names[i] << "\n\t.type " << names[i] << ", @function\n"
              << names[i] << ":\n\tjmp *" << L << "_table+" << i * 8 << "(%rip)\n\t.size " << names[i] << ", .-"
              << names[i] << "\n";
        for (size_t i = 0; i < names.size(); ++i)
            s << ".L" << L << "_entry_" << i << ":\n\tpushq $" << i << "\n\tjmp " << L << "_resolve\n";
        // On entry the index lies above the caller's return address: the stack is 16-aligned.
        // 7 pushes and 136 bytes keep it so for the call, with xmm0-7 in aligned slots.
        s << "\t.type " << L << "_resolve, @function\n" << L << "_resolve:\n\t.cfi_startproc\n\t.cfi_def_cfa_offset 16\n";
        for (const char* r : {"rdi", "rsi", "rdx", "rcx", "r8", "r9", "rax"})
            s << "\tpushq %" << r << "\n\t.cfi_adjust_cfa_offset 8\n";
        s << "\tsubq $136, %rsp\n\t.cfi_adjust_cfa_offset 136\n";
        for (int x = 0; x < 8; ++x) s << "\tmovaps %xmm" << x << ", " << x * 16 << "(%rsp)\n";
        s << "\tleaq " << L << "_library(%rip), %rdi\n\tmovq 192(%rsp), %rsi\n\tcall qvLazyResolve\n\tmovq %rax, %r11\n";
        for (int x = 0; x < 8; ++x) s << "\tmovaps " << x * 16 << "(%rsp), %xmm" << x << "\n";
        s << "\taddq $136, %rsp\n\t.cfi_adjust_cfa_offset -136\n";
        for (const char* r : {"rax", "r9", "r8", "rcx", "rdx", "rsi", "rdi"})
            s << "\tpopq %" << r << "\n\t.cfi_adjust_cfa_offset -8\n";
        s << "\taddq $8, %rsp\n\t.cfi_adjust_cfa_offset -8\n\tjmp *%r11\n\t.cfi_endproc\n\t.size " << L << "_resolve, .-"
          << L << "_resolve\n";
        // The jump table (rewritten once by qvLazyResolve), the names, and the library's record
        // laid out as struct QvLazyLibrary { soname, names, table, count, handle }.
        s << "\t.data\n\t.p2align 3\n\t.type " << L << "_table, @object\n" << L << "_table:\n";
        for (size_t i = 0; i < names.size(); ++i) s << "\t.quad .L" << L << "_entry_" << i << "\n";
        s << "\t.size " << L << "_table, .-" << L << "_table\n";
        s << "\t.section .rodata.str1.1,\"aMS\",@progbits,1\n.L" << L << "_soname:\n\t.asciz \"" << sonames[lib] << "\"\n";
        for (size_t i = 0; i < names.size(); ++i) s << ".L" << L << "_name_" << i << ":\n\t.asciz \"" << names[i] << "\"\n";
        s << "\t.section .data.rel.ro.local,\"aw\"\n\t.p2align 3\n.L" << L << "_names:\n";
        for (size_t i = 0; i < names.size(); ++i) s << "\t.quad .L" << L << "_name_" << i << "\n";
        s << "\t.data\n\t.p2align 3\n\t.type " << L << "_library, @object\n" << L << "_library:\n\t.quad .L" << L
          << "_soname\n\t.quad .L" << L << "_names\n\t.quad " << L << "_table\n\t.quad " << names.size()
          << "\n\t.quad 0\n\t.size " << L << "_library, .-" << L << "_library\n";
    }

    // Rewritten only when it changed, so that an unchanged set is not assembled again.
    std::string text = s.str();
    std::ifstream old(argv[2]);
    std::stringstream before;
    before << old.rdbuf();
    if (old && before.str() == text) return 0;
    std::ofstream out(argv[2], std::ios::trunc);
    out << text;
    if (!out.flush()) fail(std::string("cannot write ") + argv[2]);
    return 0;
}
