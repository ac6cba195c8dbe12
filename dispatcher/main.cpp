// quorvel <reservations database>: mails the e-tickets of paid reservations, once a minute.
#include "dispatcher/startup.h"

int main(int argc, char **argv) {
    return quorvel::runQuorvel(argc, argv);
}
