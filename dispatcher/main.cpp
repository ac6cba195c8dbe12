// quorvel <reservations database>: mails the e-tickets of paid reservations, once a minute.
#include "dispatcher/startup.h"
#include "sdk/api/svstartup.h"

int main(int argc, char **argv) {
    sarvik::svStartup();
    return quorvel::runQuorvel(argc, argv);
}
