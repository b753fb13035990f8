// The test programs' precompiled header is built with this file's flags (cmake/Pelmora.cmake):
// the file itself holds nothing.
