// The start-up reference: the least a WebKitGTK program does to show a
// page. One window, one web view, a static page that marks itself
// interactive at its first frame after loading. It answers the WebDriver
// automation the benchmark drives the real program with, so both are
// launched and timed the same way.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Reference</title></head>
<body style="font: 15px sans-serif; margin: 40px"><h1>A static page</h1><p>Nothing else.</p>
<script>
addEventListener('load', () => requestAnimationFrame(() => performance.mark('quarlo-interactive')));
</script></body></html>)HTML";

WebKitWebView* view = nullptr;

WebKitWebView* hand_out_view(WebKitAutomationSession*, gpointer) { return view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_out_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                      automation ? TRUE : FALSE, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, kPage, "http://reference.invalid/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
