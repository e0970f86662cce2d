#pragma once
// Resources compiled into the program, found by name and type as Windows
// finds an executable's resources (names and types compare without regard
// to case).

#include <cstddef>
#include <string>
#include <string_view>

class Resource {
public:
    struct Data {
        const void* ptr = nullptr;
        std::size_t size = 0;
    };

    // Throws SysError "cannot find resource (name='<name>', type='<type>')"
    // (code 1814, resource name not found).
    static Data getPtr(std::string_view name, std::string_view type);
    static bool exists(std::string_view name, std::string_view type) noexcept;

    // Adds a resource; the bytes must outlive the program (static data).
    // A later registration of the same name and type replaces the earlier.
    static void add(std::string_view name, std::string_view type, const void* data,
                    std::size_t size);

    // Registers a resource during static initialisation.
    struct Registrar {
        Registrar(const char* name, const char* type, const void* data, std::size_t size) {
            Resource::add(name, type, data, size);
        }
    };
};
