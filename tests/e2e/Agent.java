// An agent written with the JDK's own java.net.http.HttpClient, configured the way its users
// configure it: a ProxySelector names the proxy; the proxy's CA is trusted through an SSLContext
// built from its PEM file, or, given "-", through the JVM's trust store (javax.net.ssl.trustStore);
// the proxy credentials come from an Authenticator ("authenticator") or from a Proxy-Authorization
// header the agent sets on each request ("header"). Basic proxy authentication of CONNECT tunnels
// needs -Djdk.http.auth.tunneling.disabledSchemes= on the java command line.
// usage: java [-D...] Agent.java BASE PROXY CA|- authenticator|header LARGE
// Prints what it got back as one JSON object.
import java.io.FileInputStream;
import java.io.InputStream;
import java.net.Authenticator;
import java.net.InetSocketAddress;
import java.net.PasswordAuthentication;
import java.net.ProxySelector;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.security.KeyStore;
import java.security.MessageDigest;
import java.security.cert.CertificateFactory;
import java.time.Duration;
import java.util.Base64;
import java.util.LinkedHashMap;
import java.util.Map;
import javax.net.ssl.SSLContext;
import javax.net.ssl.TrustManagerFactory;

public class Agent {
  static String base;
  static HttpClient client;
  static String proxyAuthorization;  // set on every request in "header" mode

  static SSLContext trusting(String caPem) throws Exception {
    KeyStore store = KeyStore.getInstance(KeyStore.getDefaultType());
    store.load(null, null);
    try (InputStream in = new FileInputStream(caPem)) {
      store.setCertificateEntry("quorbelt", CertificateFactory.getInstance("X.509").generateCertificate(in));
    }
    TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
    tmf.init(store);
    SSLContext ctx = SSLContext.getInstance("TLS");
    ctx.init(null, tmf.getTrustManagers(), null);
    return ctx;
  }

  static HttpRequest.Builder request(String path, String... headers) {
    HttpRequest.Builder b = HttpRequest.newBuilder(URI.create(base + path)).timeout(Duration.ofSeconds(60));
    for (int i = 0; i + 1 < headers.length; i += 2) b.header(headers[i], headers[i + 1]);
    if (proxyAuthorization != null) b.header("Proxy-Authorization", proxyAuthorization);
    return b;
  }

  static Map<String, Object> small(String path, String... headers) {
    Map<String, Object> out = new LinkedHashMap<>();
    try {
      HttpResponse<String> r = client.send(request(path, headers).build(), HttpResponse.BodyHandlers.ofString());
      out.put("status", r.statusCode());
      out.put("body", r.body());
    } catch (Exception e) {
      out.put("error", e.toString());
    }
    return out;
  }

  static Map<String, Object> streamed(String path) {
    Map<String, Object> out = new LinkedHashMap<>();
    try {
      HttpResponse<InputStream> r =
          client.send(request(path).build(), HttpResponse.BodyHandlers.ofInputStream());
      MessageDigest digest = MessageDigest.getInstance("SHA-256");
      long size = 0;
      try (InputStream in = r.body()) {
        byte[] buf = new byte[64 * 1024];
        for (int n; (n = in.read(buf)) > 0; size += n) digest.update(buf, 0, n);
      }
      StringBuilder hex = new StringBuilder();
      for (byte b : digest.digest()) hex.append(String.format("%02x", b));
      out.put("status", r.statusCode());
      out.put("bytes", size);
      out.put("sha256", hex.toString());
    } catch (Exception e) {
      out.put("error", e.toString());
    }
    return out;
  }

  static String json(Object v) {
    if (v instanceof Map) {
      StringBuilder s = new StringBuilder("{");
      for (Map.Entry<?, ?> e : ((Map<?, ?>) v).entrySet()) {
        if (s.length() > 1) s.append(',');
        s.append(json(e.getKey())).append(':').append(json(e.getValue()));
      }
      return s.append('}').toString();
    }
    if (v == null) return "null";
    if (v instanceof Number) return v.toString();
    StringBuilder s = new StringBuilder("\"");
    for (char c : v.toString().toCharArray()) {
      if (c == '"' || c == '\\') s.append('\\').append(c);
      else if (c < 0x20) s.append(String.format("\\u%04x", (int) c));
      else s.append(c);
    }
    return s.append('"').toString();
  }

  public static void main(String[] args) throws Exception {
    base = args[0];
    URI proxy = URI.create(args[1]);  // http://quorbelt:TOKEN@HOST:PORT
    String ca = args[2];
    String mode = args[3];
    long large = Long.parseLong(args[4]);
    String user = proxy.getUserInfo().substring(0, proxy.getUserInfo().indexOf(':'));
    String token = proxy.getUserInfo().substring(user.length() + 1);

    HttpClient.Builder b = HttpClient.newBuilder()
        .proxy(ProxySelector.of(new InetSocketAddress(proxy.getHost(), proxy.getPort())))
        .connectTimeout(Duration.ofSeconds(30));
    if (!ca.equals("-")) b.sslContext(trusting(ca));
    if (mode.equals("authenticator")) {
      b.authenticator(new Authenticator() {
        @Override
        protected PasswordAuthentication getPasswordAuthentication() {
          if (getRequestorType() != RequestorType.PROXY) return null;
          return new PasswordAuthentication(user, token.toCharArray());
        }
      });
    } else {
      proxyAuthorization = "Basic "
          + Base64.getEncoder().encodeToString(proxy.getUserInfo().getBytes(StandardCharsets.UTF_8));
    }
    client = b.build();

    Map<String, Object> report = new LinkedHashMap<>();
    report.put("header_ref", small("/ref", "Authorization", "Bearer quorbelt://api/token"));
    report.put("other_header_ref", small("/other", "X-Api-Key", "quorbelt://api/token"));
    report.put("url_match", small("/match"));
    report.put("refused", small("/steal", "Authorization", "Bearer quorbelt://billing/token"));
    report.put("refused_other", small("/steal", "X-Api-Key", "quorbelt://billing/token"));
    report.put("large", streamed("/download?n=" + large));
    System.out.println(json(report));
  }
}
