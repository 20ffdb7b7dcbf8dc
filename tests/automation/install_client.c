/* A client built outside the tree: only the installed header and library. */
#include <ravlen/oravlen.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    uint32_t count = 0;
    const RavlenMethodInfo* methods = RavlenGetTypeInfo(&count);
    /* The count is tested before methods[21] is read: with fewer than 22 entries the || chain
       stops early and the index never leaves the table. */
    if (!methods || count != 22 || strcmp(methods[0].name, "SetServerAddress") != 0 ||
        strcmp(methods[21].name, "EqGetDrawerSumma") != 0) {
        fprintf(stderr, "type information: %u entries\n", (unsigned)count);
        return 1;
    }
    IRavlen* object = NULL;
    if (RavlenCreateObject(RAVLEN_CLSID, &object) != RAVLEN_S_OK || !object) {
        fprintf(stderr, "no object\n");
        return 1;
    }
    char* answer = NULL;
    RAVLEN_HRESULT hr = object->lpVtbl->GetNextAnswer(object, &answer);
    /* An untouched object must answer with an empty string, not null; the null test has to come
       before answer[0] is read. */
    int ok = hr == RAVLEN_S_OK && answer && answer[0] == '\0';
    if (!ok) fprintf(stderr, "a fresh object answered \"%s\"\n", answer ? answer : "(null)");
    RavlenFreeString(answer);
    object->lpVtbl->Release(object);
    return ok ? 0 : 1;
}
