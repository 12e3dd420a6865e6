"""A fake of the remote generation service for the web UI's end-to-end tests (standard library
only): an account overview for API keys, a catalog of one image model with its contract (whose
default operation's request schema and pricing the pages build their parameters form and price
from), a generate route that answers with the URL of a PNG it also serves: at once, after `delay`
seconds when a test sets it, once `release()` lets it go after `hold()`, or with a failure while
`fail` is set (400, or the status `fail_status` names while it is set). A model's contract is
served at once, or once `release_contracts()` lets it go after `hold_contracts()`.
`generate_bodies()` gives the bodies the generate route received, parsed.

Each connection carries one exchange and is then closed, unless `keep_alive` is set: the
connection then stays open for the client's next request. While `unanswered` is set, the generate
route reads the body and closes the connection without an answer (a restart, a proxy's reset);
between `refuse()` and `listen_again()` nothing listens on the service's port (connection refused).
The next `busy_next` generate requests are answered 503 ("busy")."""

import http.server
import json
import struct
import threading
import time
import zlib



def png(width, height, rgb):
    """A PNG of one colour."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height))
            + chunk(b"IEND", b""))


PNG = png(64, 48, (80, 140, 255))
MODEL_ID = "fake-image"
MODEL_NAME = "Fake image"
# The contract of MODEL_ID: a default operation with its request schema and a price.
CONTRACT = {
    "id": MODEL_ID, "version": "1",
    "pricing": {"price": 0.04, "currency": "USD", "unit": "image"},
    "operations": [{
        "operation": "generate", "path": "/v1/generate", "default": True,
        "output_types": ["image"], "input_types": ["text"],
        "request_schema": {
            "type": "object", "required": ["prompt"],
            "properties": {
                "prompt": {"type": "string"},
                "steps": {"type": "integer", "minimum": 1, "maximum": 50, "default": 20,
                          "description": "More steps: finer detail, slower."},
                "aspect_ratio": {"type": "string", "enum": ["1:1", "16:9", "9:16"],
                                 "default": "1:1"},
                "tiled": {"type": "boolean", "default": False},
                "style": {"type": "object"},
            },
        },
        "ui_schema": {"parameters": [{"name": "steps", "label": "Steps"}]},
    }],
}


class FakeRemote:
    def __init__(self):
        self.requests = []
        self.delay = 0.0
        self.fail = False
        self.fail_status = None
        self.gate = threading.Event()
        self.gate.set()
        self.contract_gate = threading.Event()
        self.contract_gate.set()
        self.keep_alive = False
        self.unanswered = False
        self.busy_next = 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body, content_type="application/json"):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                if not owner.keep_alive:
                    self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                owner.requests.append(("GET", self.path))
                path = self.path.split("?")[0]
                if path == "/v1/overview":
                    self.answer(200, {"balance": 42, "currency": "credits"})
                elif path == "/v1/key/models":
                    self.answer(200, {"object": "list", "data": [{
                        "id": MODEL_ID, "display_name": MODEL_NAME, "model_type": "image"}]})
                elif path == f"/v1/key/models/{MODEL_ID}/contract":
                    owner.contract_gate.wait(60)
                    self.answer(200, CONTRACT)
                elif path == "/files/result.png":
                    self.answer(200, PNG, "image/png")
                else:
                    self.answer(404, {"error": {"code": "not_found", "message": path}})

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                owner.requests.append(("POST", self.path, body.decode(errors="replace")))
                if self.path.split("?")[0] == "/v1/generate":
                    if owner.unanswered:
                        self.close_connection = True
                        return
                    time.sleep(owner.delay)
                    owner.gate.wait(60)
                    if owner.busy_next > 0:
                        owner.busy_next -= 1
                        self.answer(503, {"error": {"code": "busy", "message": "try again later"}})
                        return
                    if owner.fail_status:
                        self.answer(owner.fail_status, {"error": {"code": "busy",
                                                                  "message": "try again later"}})
                        return
                    if owner.fail:
                        self.answer(400, {"error": {"code": "upstream_unavailable",
                                                    "message": "the model is unavailable"}})
                        return
                    self.answer(200, {"data": [{"url": f"{owner.base_url}/files/result.png"}]})
                else:
                    self.answer(404, {"error": {"code": "not_found", "message": self.path}})

        self.handler = Handler
        self.server = None
        self.listen_again(0)
        self.base_url = f"http://127.0.0.1:{self.port}"

    def listen_again(self, port=None):
        """Serves again on the service's port (after refuse())."""
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port if port is None else port),
                                                      self.handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def refuse(self):
        """Stops listening: every new connection to the service is refused until listen_again()."""
        self.server.shutdown()
        self.server.server_close()
        self.server = None

    def generations(self, containing=""):
        """The bodies of the generate requests received so far (those containing a text)."""
        return [r[2] for r in self.requests
                if r[0] == "POST" and r[1].split("?")[0] == "/v1/generate" and containing in r[2]]

    def hold(self):
        """Generate requests wait (at most a minute) until release()."""
        self.gate.clear()

    def release(self):
        self.gate.set()

    def hold_contracts(self):
        """Contract requests wait (at most a minute) until release_contracts()."""
        self.contract_gate.clear()

    def release_contracts(self):
        self.contract_gate.set()

    def contract_requests(self):
        """How many contract requests came so far."""
        return sum(1 for r in list(self.requests) if r[0] == "GET" and r[1].endswith("/contract"))

    def generate_bodies(self):
        return [json.loads(r[2]) for r in list(self.requests)
                if r[0] == "POST" and r[1].split("?")[0] == "/v1/generate"]

    def close(self):
        self.gate.set()
        self.contract_gate.set()
        if self.server:
            self.refuse()
