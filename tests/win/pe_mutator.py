"""A PE32+ file's parts as the tests damage them: offsets read with a
reader of the tests' own (a test must not trust the reader it tests) and the
damages the Windows loader must never be handed."""


class Pe:
    """Offsets of the parts of a PE32+ file that the loader acts on."""

    def __init__(self, data):
        u16 = lambda at: int.from_bytes(data[at:at + 2], "little")
        u32 = lambda at: int.from_bytes(data[at:at + 4], "little")
        self.data = data
        self.nt = u32(0x3C)
        self.file_header = self.nt + 4
        self.optional = self.file_header + 20
        self.sections = self.optional + u16(self.file_header + 16)
        self.count = u16(self.file_header + 2)
        self.u32 = u32

    def directory(self, index):
        """Offset in the file of data directory index's (RVA, size) pair."""
        return self.optional + 112 + 8 * index

    def section(self, index):
        return self.sections + 40 * index

    def file_offset(self, rva):
        for i in range(self.count):
            at = self.section(i)
            va, raw_size, raw = self.u32(at + 12), self.u32(at + 16), self.u32(at + 20)
            if va <= rva < va + raw_size:
                return raw + rva - va
        return None

    def inside(self, index, field):
        """Offset of a field of what data directory index points at."""
        where = self.file_offset(self.u32(self.directory(index)))
        return None if where is None else where + field


# (region, field, where in the file, value as bytes). Every one damages what
# the loader maps, relocates, imports, exports or calls before the library's
# own code runs.
def pe_mutations(pe):
    def put(value, size=4):
        return value.to_bytes(size, "little")
    base = int.from_bytes(pe.data[pe.optional + 24:pe.optional + 32], "little")
    first = pe.section(0)
    return [
        ("optional header", "ImageBase + 0x10000", pe.optional + 24, put(base + 0x10000, 8)),
        ("optional header", "ImageBase not aligned", pe.optional + 24, put(0x1234, 8)),
        ("optional header", "SectionAlignment 3", pe.optional + 32, put(3)),
        ("optional header", "FileAlignment 0", pe.optional + 36, put(0)),
        ("optional header", "SizeOfImage one page", pe.optional + 56, put(0x1000)),
        ("optional header", "SizeOfHeaders past the file", pe.optional + 60, put(0xFFFFFF00)),
        ("optional header", "entry point far away", pe.optional + 16, put(0x7FFFFF00)),
        ("optional header", "NumberOfRvaAndSizes 0xFFFF", pe.optional + 108, put(0xFFFF)),
        ("section table", "NumberOfSections 0xFFFF", pe.file_header + 2, put(0xFFFF, 2)),
        ("section table", "VirtualAddress far away", first + 12, put(0x7FFFF000)),
        ("section table", "VirtualSize 4 GiB", first + 8, put(0xFFFFFFFF)),
        ("section table", "PointerToRawData past the file", first + 20, put(0xFFFFFE00)),
        ("section table", "SizeOfRawData 2 GiB", first + 16, put(0x7FFFFE00)),
        ("export data", "directory far away", pe.directory(0), put(0x7FFFFF00)),
        ("export data", "NumberOfFunctions 2^30", pe.inside(0, 20), put(0x40000000)),
        ("export data", "AddressOfNames far away", pe.inside(0, 32), put(0x7FFFFF00)),
        ("import data", "directory far away", pe.directory(1), put(0x7FFFFF00)),
        ("import data", "first DLL name far away", pe.inside(1, 12), put(0x7FFFFF00)),
        ("import data", "first thunk table far away", pe.inside(1, 16), put(0x7FFFFF00)),
        ("relocations", "directory far away", pe.directory(5), put(0x7FFFFF00)),
        ("relocations", "first block 4 GiB long", pe.inside(5, 4), put(0xFFFFFFF0)),
        ("relocations", "first block 3 bytes long", pe.inside(5, 4), put(3)),
        ("TLS", "directory far away", pe.directory(9), put(0x7FFFFF00)),
    ]

