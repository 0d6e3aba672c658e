// Test helper: adds a DER certificate to the current user's Windows "ROOT" store, or removes it
// again, so that a test can make its own certificate authority trusted for a while.
//
// usage: root_store_tool add|remove CERT.der    (exit code 0 on success)
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>
#include <string.h>

#include <vector>

static bool ReadFileBytes(const char* path, std::vector<BYTE>* bytes) {
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    BYTE buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        bytes->insert(bytes->end(), buffer, buffer + n);
    fclose(f);
    return !bytes->empty();
}

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "add") != 0 && strcmp(argv[1], "remove") != 0)) {
        fprintf(stderr, "usage: root_store_tool add|remove CERT.der\n");
        return 2;
    }
    std::vector<BYTE> der;
    if (!ReadFileBytes(argv[2], &der)) {
        fprintf(stderr, "can't read %s\n", argv[2]);
        return 1;
    }
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    if (!store) {
        fprintf(stderr, "can't open the ROOT store: %lu\n", GetLastError());
        return 1;
    }
    bool ok;
    if (strcmp(argv[1], "add") == 0) {
        ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                              (DWORD)der.size(), CERT_STORE_ADD_REPLACE_EXISTING,
                                              NULL) != FALSE;
    } else {
        PCCERT_CONTEXT wanted =
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), (DWORD)der.size());
        ok = wanted != NULL;
        PCCERT_CONTEXT found = NULL;
        // Every copy goes; a delete frees the context it is given.
        while (ok && (found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                         CERT_FIND_EXISTING, wanted, NULL)))
            ok = CertDeleteCertificateFromStore(found) != FALSE;
        if (wanted)
            CertFreeCertificateContext(wanted);
    }
    if (!ok)
        fprintf(stderr, "%s failed: %lu\n", argv[1], GetLastError());
    CertCloseStore(store, 0);
    return ok ? 0 : 1;
}
