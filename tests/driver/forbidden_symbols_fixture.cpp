// Code that kernel code must not contain, compiled into a library of its own
// so that the symbol check can show it catches each kind.
#include <cstdlib>
#include <string>
#include <typeinfo>

int* heap_object() { return new int(7); }
void heap_free(int* p) { delete p; }
void* c_heap() { return std::malloc(16); }
std::size_t library_string(const char* text) { return std::string(text).size(); }
[[noreturn]] void throws() { throw 1; }
const char* type_name(const std::type_info& type) { return type.name(); }
const std::type_info& int_type() { return typeid(int); }
