import base64
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import KEY, USER, ControlServer
from corvane_codec import decode_text

PIECE_HASH = "0123456789abcdef0123456789abcdef"


def parse(body):
    return ET.fromstring(body)


def children(element):
    return [(c.tag, c.text or "") for c in element if len(c) == 0]


def test_ready_line_and_clean_stop(tmp_path):
    srv = ControlServer(db=str(tmp_path / "state.db"))
    assert srv.ready_line == "READY port=%d log_port=%d\n" % (srv.port, srv.log_port)
    assert srv.port != srv.log_port
    assert srv.stop() == 0


def test_login_sets_session_and_settings():
    srv = ControlServer("--check-size", "12345", "--check-time", "9",
                        "--use-log-save", "2", "--send-error-log", "0")
    try:
        root = parse(srv.login())
        assert root.tag == "aLogin"
        assert srv.cookie.startswith("PHPSESSID=")
        values = dict(children(root))
        assert values["nResult"] == "1"
        assert decode_text(values["sId"], KEY) == USER
        assert children(root.find("aConfig")) == [
            ("nCheckSize", "12345"), ("nCheckTime", "9"), ("nMinSpeedWhitMD", "0"),
            ("bUseLogSave", "2"), ("SendErrorLog", "0")]
        # the session now opens the other endpoints
        assert parse(srv.get("/sub/keep_session.php")).findtext("nResult") == "1"
    finally:
        assert srv.stop() == 0


@pytest.mark.parametrize("kw, message", [
    ({"password": "wrong"}, "login fail"),
    ({"user": "nobody"}, "login fail"),
    ({"version": "4.2.6"}, "version fail"),
    ({"version": "4.1.10"}, "version fail"),
    ({"version": ""}, "version fail"),
])
def test_refused_login(server, kw, message):
    root = parse(server.login(**kw))
    assert (root.findtext("nResult"), root.findtext("sMessage")) == ("0", message)
    assert server.cookie is None
    if message == "version fail":
        assert root.findtext("sDownloadUrl")


@pytest.mark.parametrize("version", ["4.2.7", "4.2.10", "5.0"])
def test_same_or_newer_version_logs_in(server, version):
    assert parse(server.login(version=version)).findtext("nResult") == "1"


@pytest.mark.parametrize("target, root", [
    ("/download/get_server_list2.php?nFileNo=1", "aDownload"),
    ("/upload/get_server_list.php?sName=a&nSize=1&sHash=&sHashPartial=x", "aUpload"),
    ("/upload/put_result.php?nFileNo=1&sHash=x", "aUpload"),
    ("/upload/put_status.php?nFileNo=1&emStatus=Y", "aUpload"),
    ("/download/put_result.php?nFileNo=1&emResult=ING", "aDownload"),
    ("/sub/keep_session.php", "aSession"),
    ("/error/put_error_log.php?nServerNo=0&nFileNo=0&emPart=vesk", "aError"),
])
def test_endpoints_need_a_session(server, target, root):
    server.cookie = "PHPSESSID=00000000000000000000000000000000"
    reply = parse(server.get(target))
    assert (reply.tag, children(reply)) == (root, [("nResult", "0"), ("sMessage", "login error")])


def test_upload_round_trip_and_description(logged_in):
    srv = logged_in
    reg = parse(srv.get("/upload/get_server_list.php?sName=%ED%95%9C%20a-b.bin"
                        "&nSize=23&sHash=&sHashPartial=" + PIECE_HASH))
    assert reg.findtext("nResult") == "1"
    file_no = int(reg.findtext("nFileNo"))
    assert reg.findtext("sName") == "한 a-b.bin"
    chunks, raids = int(reg.findtext("aChunk/nCount")), int(reg.findtext("aRaid/nCount"))
    piece = int(reg.findtext("aRaid/nSize"))
    assert (chunks, raids, piece) == (1, 5, 5)
    rows = reg.findall("aServers/row")
    assert [decode_text(r.findtext("nServerNo"), KEY) for r in rows] == ["11", "12", "13"]
    assert decode_text(rows[1].findtext("sPassword"), KEY) == "pw:2"

    # while it uploads it cannot be registered again
    again = "/upload/get_server_list.php?sName=%ED%95%9C%20a-b.bin&nSize=23&sHash=&sHashPartial=" \
        + PIECE_HASH
    assert parse(srv.get(again)).findtext("sMessage") == "file uploading"

    sizes = [5, 5, 5, 5, 3]
    # pieces finish out of order, the checksum piece among them
    for order in (2, 0, 1, 5, 4, 3):
        n = 5 if order == 0 else sizes[order - 1]
        target = ("/upload/put_result.php?nFileNo=%d&nChunkOrder=1&nRaidOrder=%d"
                  "&emServerType=%s&nServerNo=%d&sHash=%s&nSize=%d"
                  % (file_no, order, "wem", 12, PIECE_HASH[:-1] + str(order), n))
        assert parse(srv.get(target)).findtext("nResult") == "1"
    chunk_form = "/upload/put_result.php?nFileNo=%d&nChunkOrder=1&&sHash=%s&nSize=28" % (
        file_no, "c" * 32)
    assert parse(srv.get(chunk_form)).findtext("nResult") == "1"
    assert parse(srv.get("/upload/put_result.php?nFileNo=%d&sHash=%s" % (
        file_no, "f" * 32))).findtext("nResult") == "1"
    # not complete until the status says so
    assert parse(srv.get("/download/get_server_list2.php?nFileNo=%d" % file_no)
                 ).findtext("nResult") == "0"
    assert parse(srv.get("/upload/put_status.php?nFileNo=%d&emStatus=Y" % file_no)
                 ).findtext("nResult") == "1"

    desc = parse(srv.get("/download/get_server_list2.php?nFileNo=%d" % file_no))
    assert [c.tag for c in desc] == ["nResult", "nFileNo", "nName", "nHash", "nSize", "aChunk"]
    assert children(desc) == [("nResult", "1"), ("nFileNo", str(file_no)),
                              ("nName", "한 a-b.bin"), ("nHash", "f" * 32), ("nSize", "23")]
    chunk_rows = desc.findall("aChunk/row")
    assert len(chunk_rows) == 1
    assert [c.tag for c in chunk_rows[0]] == ["nChunkNo", "nOrder", "sHash", "nSize", "aRaid"]
    assert children(chunk_rows[0])[1:] == [("nOrder", "1"), ("sHash", "c" * 32), ("nSize", "28")]
    piece_rows = chunk_rows[0].findall("aRaid/row")
    assert [p.findtext("nOrder") for p in piece_rows] == ["0", "1", "2", "3", "4", "5"]
    assert [p.findtext("nSize") for p in piece_rows] == ["5", "5", "5", "5", "5", "3"]
    for p in piece_rows:
        assert [c.tag for c in p] == ["nRaidNo", "nOrder", "sHash", "nSize", "aServers"]
        (server_row,) = p.findall("aServers/row")
        assert [(c.tag, decode_text(c.text, KEY)) for c in server_row] == [
            ("sIp", "127.0.0.1"), ("nPort", "2122"), ("sId", "up2"),
            ("sPassword", "pw:2"), ("sType", "wem"), ("nServerNo", "12")]

    assert parse(srv.get(again)).findtext("sMessage") == "file exists"
    assert parse(srv.get(again)).findtext("nFileNo") == str(file_no)

    # the chunk form arrived exactly as sent
    status, records = srv.admin("GET", "requests?path=/upload/put_result.php")
    assert chunk_form.split("?", 1)[1] in [r["query"] for r in records["requests"]]


def test_download_reports(logged_in):
    srv = logged_in
    status, seeded = srv.admin("POST", "seed", {"sName": "s.bin", "chunks": []})
    file_no = seeded["nFileNo"]
    start = parse(srv.get("/download/put_result.php?nFileNo=%d&emResult=ING" % file_no))
    log_no = int(start.findtext("nLogNo"))
    base = "/download/put_result.php?nFileNo=%d&emResult=%s&nLogNo=%d&nDakByte=1&nWemByte=2&nZorByte=3"
    assert parse(srv.get(base % (file_no, "PAZ", log_no))).findtext("nResult") == "1"
    assert parse(srv.get("/download/put_result.php?nFileNo=%d&nLogNo=%d&emResult=ING"
                         % (file_no, log_no))).findtext("nResult") == "1"
    assert parse(srv.get(base % (file_no, "CPL", log_no))).findtext("nResult") == "1"
    assert parse(srv.get(base % (file_no, "FAL", -1))).findtext("sMessage") == "log not found"
    status, state = srv.admin("GET", "state")
    (log,) = state["download_logs"]
    assert (log["result"], log["resumes"], log["zor_bytes"]) == ("CPL", 1, 3)
    assert [h[0] for h in log["history"]] == ["ING", "PAZ", "ING", "CPL"]


def test_seeded_description_keeps_its_order(logged_in):
    srv = logged_in
    status, seeded = srv.admin("POST", "seed", {
        "nFileNo": 900, "nName": "x.bin", "nHash": "h",
        "chunks": [{"sHash": "c1", "pieces": [
            {"nOrder": 1, "sHash": "p1", "nSize": 4, "servers": [13]},
            {"nOrder": 0, "sHash": "p0", "nSize": 4, "servers": [
                {"sIp": "127.0.0.2", "nPort": 21, "sId": "u", "sPassword": "p",
                 "sType": "dak"}]}]}]})
    assert seeded["nFileNo"] == 900
    desc = parse(srv.get("/download/get_server_list2.php?nFileNo=900"))
    assert desc.findtext("nSize") == "4"
    (chunk,) = desc.findall("aChunk/row")
    assert children(chunk)[1:] == [("nOrder", "1"), ("sHash", "c1"), ("nSize", "8")]
    first, second = chunk.findall("aRaid/row")
    assert first.findtext("nOrder") == "1"
    assert decode_text(first.findtext("aServers/row/sType"), KEY) == "zor"
    # a server given field by field is sent with just those fields
    assert [c.tag for c in second.find("aServers/row")] == ["sIp", "nPort", "sId", "sPassword",
                                                            "sType"]


def test_scripted_faults(logged_in):
    srv = logged_in
    target = "/sub/keep_session.php"
    srv.admin("POST", "fault", {"path": target, "kind": "login_error", "count": 2})
    zero_reply = b"<aSession><nResult>1</nResult>\x00</aSession>"
    srv.admin("POST", "fault", {"path": target, "kind": "body",
                                "body_b64": base64.b64encode(zero_reply).decode()})
    srv.admin("POST", "fault", {"path": target, "kind": "drop"})
    srv.admin("POST", "fault", {"path": target, "kind": "delay", "seconds": 0.3})
    srv.admin("POST", "fault", {"path": "*", "kind": "fail", "message": "busy"})
    srv.admin("POST", "fault", {"path": target, "kind": "zero", "offset": 3})
    for _ in range(2):
        assert parse(srv.get(target)).findtext("sMessage") == "login error"
    assert srv.get(target) == zero_reply
    with pytest.raises(Exception):
        srv.get(target)
    began = time.monotonic()
    assert parse(srv.get(target)).findtext("nResult") == "1"
    assert time.monotonic() - began >= 0.3
    assert srv.get(target)[:5] == b"<?x\x00m"
    # faults of the path itself come before those of every path
    assert children(parse(srv.get(target))) == [("nResult", "0"), ("sMessage", "busy")]
    assert parse(srv.get(target)).findtext("nResult") == "1"   # all used up

    # a fault given as query arguments takes the raw body as its reply
    status, _, _ = srv.request("POST", "/_admin/fault?path=%s&kind=body&count=0" % target,
                               body=b"[not xml\x00\xff", cookie=False)
    assert status == 200
    assert srv.get(target) == srv.get(target) == b"[not xml\x00\xff"   # sticky
    srv.admin("POST", "faults/clear")
    status, records = srv.admin("GET", "requests?path=" + target)
    assert [r["fault"] for r in records["requests"]] == [
        "login_error", "login_error", "body", "drop", "delay", "zero", "fail", None,
        "body", "body"]


def test_full_log_post_on_the_log_port(server):
    body = b"nFileNo=7&sCategory=download_old&sContents=line+one%0d%0aline%09two"
    status, _, reply = server.request(
        "POST", "/error/put_error_log_full.php", body=body, port=server.log_port,
        headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert (status, parse(reply).findtext("nResult")) == (200, "1")
    # only the log post lives on the log port
    status, _, _ = server.request("GET", server.login_target(), port=server.log_port)
    assert status == 404
    status, records = server.admin("GET", "requests?server=log")
    first = records["requests"][0]
    assert base64.b64decode(first["body_b64"]) == body
    assert first["cookie"] is None
    status, raw = server.admin("GET", "request_body?id=%d" % first["id"])
    assert raw == body
    status, state = server.admin("GET", "state")
    assert state["full_logs"][0]["contents"] == "line one\r\nline\ttwo"


def test_requests_are_recorded_exactly(server):
    target = server.login_target()
    server.login()
    odd = "/error/put_error_log.php?nServerNo=1&nFileNo=2&emPart=vesk&sCategory=download" \
          "&sCode=F4&sMessage=%ED%95%9C&sDescription=a b+c"
    # a blank sent as it is still arrives in the record
    reply = server.raw(("GET %s HTTP/1.1\r\nHost: x\r\nCookie: %s\r\n\r\n"
                        % (odd, server.cookie)).encode())
    assert reply.startswith(b"HTTP/1.1 200")
    status, _, text = server.request("GET", "/_admin/requests?format=text", cookie=False)
    lines = [line.split("\t") for line in text.decode("latin-1").splitlines()]
    assert lines[0][1:] == ["control", "GET", target, "0"]
    assert lines[1][1:] == ["control", "GET", odd, "1"]
    status, state = server.admin("GET", "state")
    report = state["error_reports"][0]
    assert (report["message"], report["description"], report["code"]) == ("한", "a b c", "F4")


def test_files_survive_a_restart(tmp_path):
    db = str(tmp_path / "state.db")
    srv = ControlServer(db=db)
    srv.login()
    target = "/upload/get_server_list.php?sName=k.bin&nSize=40&sHash=&sHashPartial=p"
    file_no = parse(srv.get(target)).findtext("nFileNo")
    srv.get("/upload/put_status.php?nFileNo=%s&emStatus=Y" % file_no)
    assert srv.stop() == 0
    srv = ControlServer(db=db)
    try:
        srv.login()
        again = parse(srv.get(target))
        assert (again.findtext("sMessage"), again.findtext("nFileNo")) == ("file exists", file_no)
    finally:
        assert srv.stop() == 0
