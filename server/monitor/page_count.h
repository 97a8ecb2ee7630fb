// Page counts read from spool files (PostScript comments, PCL commands, form feeds, PDF page trees) and the PostScript test.
//
// Design note. Spool files can be gigabytes and the counts should cost little
// more than reading the file: every counter reads the file in blocks of
// kPageCountBlock bytes (one buffer, never more, whatever the file's size or
// line length) and passes over the bytes that cannot matter at about the speed
// of a memchr, 64 bytes at a time in vector registers: form feeds are counted
// there, the PCL counter stops only at an ESC followed four bytes on by 'X' or
// 'M', the PostScript scanners only at a '%' followed seven or six bytes on by
// the last byte of their keyword. What a sequence needs across a block boundary
// is carried: the PCL counter keeps an ESC and the up to three bytes after it;
// the PostScript count and test hold no line at all but a small state machine
// (CR or LF ends a line), which reads every "%%Page: " of a line of any length,
// anywhere in the line, in constant memory. The counts do not depend on where
// the blocks end. PDF files are the exception: their pages are listed by qpdf
// (pdf_pages.h), which needs the whole cross-reference structure. -1 means
// "not countable": the file is missing, unreadable or not a regular file, the
// data type is not one of ours, or (for the PostScript count) a page ordinal
// is not a decimal number. A count that would pass the
// int32 range stays at its largest value.
//
// Reading of a "%%Page: " comment: the blank is the space character; when
// the rest of the line holds one, the ordinal is the run after the first
// blank up to the next blank or the line end, otherwise the whole rest. The
// ordinal must be one or more ASCII digits within int32: an empty run (a bare
// "%%Page: ", a trailing or doubled blank), a sign, a tab or any other byte
// makes the count -1.
//
// Every function may run on any thread: none keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vpas::monitor {

// The block every counter reads in, in bytes (a smaller file gets a smaller buffer).
inline constexpr size_t kPageCountBlock = size_t{1} << 20;

// "RAW": the PostScript count, else (not above 0) the PCL count, else the
// form-feed count. "TEXT": the form-feed count. "RAW" and "TEXT" are compared
// exactly (the spooler's own spelling). The MIME types CUPS spools with are
// compared ignoring case and any parameters after ';': "application/pdf" is
// the PDF count (pdf_pages.h), "application/postscript" the PostScript count,
// "application/vnd.cups-raw", "application/octet-stream",
// "application/vnd.hp-pcl" and "application/pcl" count like "RAW", and
// "text/plain" like "TEXT". Any other data type: -1.
int32_t CountSpoolPages(const std::string& path, std::string_view dataType);

// True exactly for the data types CountSpoolPages counts.
bool IsCountableDataType(std::string_view dataType);

// The largest page ordinal of the "%%Page: " comments; 0 without one; -1 when
// an ordinal is not a decimal number (or does not fit 32 bits) or the file
// cannot be read.
int32_t CountPostScriptPages(const std::string& path);
// Copy commands x copies value, or the compression-mode-0 count when larger;
// -1 when a copies digit is not a digit or the file cannot be read.
int32_t CountPclPages(const std::string& path);
// The number of form-feed bytes (12); -1 when the file cannot be read.
int32_t CountFormFeeds(const std::string& path);
// True when some line holds "%%Begin"; false when none does or the file cannot be read.
bool IsPostScriptFile(const std::string& path);

// The file counts above read in blocks of `blockSize` bytes (0 counts as 1)
// instead of kPageCountBlock; tests and fuzz targets use tiny blocks to put a
// sequence across every boundary position.
int32_t CountPostScriptPages(const std::string& path, size_t blockSize);
int32_t CountPclPages(const std::string& path, size_t blockSize);
int32_t CountFormFeeds(const std::string& path, size_t blockSize);
bool IsPostScriptFile(const std::string& path, size_t blockSize);

// The same counts over bytes in memory, fed to the same scanners in one piece
// (the file versions feed them block by block).
int32_t CountPostScriptPagesIn(std::string_view bytes);
int32_t CountPclPagesIn(std::string_view bytes);
int32_t CountFormFeedsIn(std::string_view bytes);

// The stateful counts fed in pieces of `pieceSize` bytes (0 counts as 1), the
// way short reads would deliver a file; tests and fuzz targets hold them
// against the one-piece counts above.
int32_t CountPostScriptPagesIn(std::string_view bytes, size_t pieceSize);
int32_t CountPclPagesIn(std::string_view bytes, size_t pieceSize);

}  // namespace vpas::monitor
