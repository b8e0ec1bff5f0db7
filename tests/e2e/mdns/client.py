#!/usr/bin/python3
# Independent multicast DNS clients for the end-to-end test, run in the
# phone's namespace:
#   client.py resolve ADDRESS TIMEOUT INSTANCE
#                                       python-zeroconf browses and resolves
#                                       the instance; prints
#                                       name|server|port|addresses|properties
#   client.py legacy NAME TYPE          a legacy unicast query to 224.0.0.251
#                                       from an ephemeral port (dnspython);
#                                       prints one line per reply
import socket
import sys
import threading
import time

TYPE = "_tamblewick._udp.local."


def resolve(address, timeout, instance):
    from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

    done = threading.Event()
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added and name == f"{instance}.{TYPE}":
            info = zeroconf.get_service_info(service_type, name, timeout=3000)
            if info:
                print(f"{name}|{info.server}|{info.port}|{','.join(info.parsed_addresses())}|{info.properties!r}",
                      flush=True)
                done.set()

    ServiceBrowser(zc, TYPE, handlers=[on_change])
    ok = done.wait(timeout)
    zc.close()
    return 0 if ok else 1


def legacy(name, rdtype):
    import dns.flags
    import dns.message

    q = dns.message.make_query(name, rdtype)
    q.flags &= ~dns.flags.RD
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(q.to_wire(), ("224.0.0.251", 5353))
    s.settimeout(0.2)
    end = time.monotonic() + 2
    n = 0
    while time.monotonic() < end:
        try:
            wire, src = s.recvfrom(9000)
        except socket.timeout:
            continue
        n += 1
        r = dns.message.from_wire(wire)
        ttls = sorted({rrset.ttl for rrset in r.answer + r.additional})
        answers = ",".join(f"{rrset.name}/{dns.rdatatype.to_text(rrset.rdtype)}" for rrset in r.answer)
        print(f"{src[0]}#{src[1]} id={r.id == q.id} question={r.question == q.question} ttls={ttls} {answers}")
    return 0 if n else 1


if __name__ == "__main__":
    import dns.rdatatype  # noqa: F401  (fail early when dnspython is missing)

    if sys.argv[1] == "resolve":
        sys.exit(resolve(sys.argv[2], float(sys.argv[3]), sys.argv[4]))
    sys.exit(legacy(sys.argv[2], sys.argv[3]))
