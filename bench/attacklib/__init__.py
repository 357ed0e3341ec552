"""The parts of bench/attacks.py: what every part shares (common), the local service behind the
tunnel (service), sockets and HTTP exchanges (net), the server and agents under attack (procs),
what a bystander sees during an attack (bystander), and the attacks, grouped by what they aim at:
the visitors' path (visitors), unfinished request heads (heads), the agents' port (control) and
request heads the server must read right (headers).

Each attack gets a fresh server and returns (summary for the table, detail lines); it starts the
bystander at its peak through ctx.
"""
