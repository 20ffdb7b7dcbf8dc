/* A plug-in for the tests: goods codes starting with "X" are looked up without it, the sale
 * price is 90 per cent of the price, client codes get a "C" in front. */
#include <stdio.h>
#include <string.h>

#include "server/device/ravl_lib_abi.h"

int GetRealPlu(const char* code, char* out) {
    snprintf(out, 19, "%s", code[0] == 'X' ? code + 1 : code);
    return 0;
}

int GetRealPluData(const char* code, double* quantity, RavlPluData* record) {
    (void)code;
    (void)quantity;
    record->salePrice = record->price * 0.9;
    return 0;
}

int GetRealClientCode(const char* code, char* out) {
    snprintf(out, 14, "C%s", code ? code : "");
    return 0;
}

int GetRealClientData(RavlClientData* record) {
    if (record->code[0]) snprintf(record->clientName, sizeof record->clientName, "plug-in");
    return 0;
}
