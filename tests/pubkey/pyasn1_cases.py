"""Encodings made by python3-pyasn1, one case per line.

"ber NAME BER DER SAME": a value in BER with indefinite lengths and constructed (chunked) strings,
the same value in DER, and 1 when the ASN.1 XML form turns the BER into exactly that DER (only
constructed OCTET STRINGs are joined; other constructed strings keep their parts).
"setof NAME DER C1 C2 ...": a SET OF in DER and its components' DER in the order they were added.
"""
import random

from pyasn1.codec.ber import encoder as ber
from pyasn1.codec.der import encoder as der
from pyasn1.type import char, namedtype, univ

rng = random.Random(20240517)


def out(*fields):
    print(" ".join(fields))


def ber_case(name, value, same, **options):
    out("ber", name, ber.encode(value, **options).hex(), der.encode(value).hex(), "1" if same else "0")


class Record(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("version", univ.Integer()),
        namedtype.NamedType("data", univ.OctetString()),
        namedtype.NamedType("values", univ.SequenceOf(componentType=univ.Integer())),
        namedtype.NamedType("flag", univ.Boolean()),
        namedtype.NamedType("nothing", univ.Null()),
        namedtype.NamedType("algorithm", univ.ObjectIdentifier()),
    )


def record(size):
    r = Record()
    r["version"] = rng.randint(-2**40, 2**40)
    r["data"] = bytes(rng.randrange(256) for _ in range(size))
    for _ in range(rng.randint(0, 5)):
        r["values"].append(rng.randint(-2**70, 2**70))
    r["flag"] = rng.random() < 0.5
    r["nothing"] = univ.Null("")
    r["algorithm"] = "1.2.840.113549.1.1.%d" % rng.randint(1, 14)
    return r


blob = bytes(rng.randrange(256) for _ in range(1000))
ber_case("octets-indefinite-chunks", univ.OctetString(blob), True, defMode=False, maxChunkSize=100)
ber_case("octets-definite-chunks", univ.OctetString(blob), True, defMode=True, maxChunkSize=300)
ber_case("octets-indefinite-whole", univ.OctetString(blob), True, defMode=False)
for i in range(8):
    ber_case("record-%d" % i, record(rng.randint(0, 600)), True, defMode=False, maxChunkSize=rng.choice([0, 7, 64]))
ber_case("ia5-chunks", char.IA5String("hello, constructed world"), False, defMode=False, maxChunkSize=5)
ber_case("utf8-chunks", char.UTF8String("ascii text in parts"), False, defMode=False, maxChunkSize=4)
ber_case("bits-chunks", univ.BitString(hexValue="a5a5a5a5a5"), False, defMode=False, maxChunkSize=2)


def setof_case(name, component, values):
    s = univ.SetOf(componentType=component)
    for v in values:
        s.append(v)
    out("setof", name, der.encode(s).hex(), *[der.encode(component.clone(v)).hex() for v in values])


for i in range(6):
    setof_case("octets-%d" % i, univ.OctetString(),
               [bytes(rng.randrange(4) for _ in range(rng.randint(0, 3))) for _ in range(rng.randint(2, 9))])
for i in range(6):
    setof_case("integers-%d" % i, univ.Integer(), [rng.randint(-70000, 70000) for _ in range(rng.randint(2, 9))])
setof_case("oids", univ.ObjectIdentifier(), ["2.5.4.3", "1.2.840.113549.1.9.1", "2.5.4.10", "0.9.2342.19200300.100.1.25"])
