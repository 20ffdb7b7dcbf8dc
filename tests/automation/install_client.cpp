// The C++ face compiles from the installed headers alone.
#include <ravlen/oravlen.hpp>

int main() {
    ravlen::Ravlen object = ravlen::Ravlen::Create();
    return object.GetNextAnswer().empty() ? 0 : 1;
}
