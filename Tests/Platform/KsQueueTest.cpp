// Cancelable IRP queues of the KS stand-in and the completion of pended
// requests.
#include <gtest/gtest.h>
#include <ks.h>

#include <vector>

#include "KernelTestSupport.h"

namespace {

// Checks how IRPs enter a cancelable queue and leave it by removal, cancellation or completion.
// The fixture queues three IRPs, and their completion routine notes the outcome in the matching
// Queued entry. The fixture owns the IRPs throughout, so tests can complete them and still inspect
// them before TearDown frees them.
struct Queued {
  PIRP irp;
  NTSTATUS status = STATUS_PENDING;
  bool completed = false;
};

NTSTATUS Record(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* q = static_cast<Queued*>(context);
  q->status = irp->IoStatus.Status;
  q->completed = true;
  // Stops completion here, so the IRP is not released and TearDown can free it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

class KsQueue : public KernelTest::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    InitializeListHead(&head);
    for (auto& q : irps) {
      q.irp = IoAllocateIrp(1, FALSE);
      // This writes to the next stack location, so it must come before that location is made
      // current.
      IoSetCompletionRoutine(q.irp, &Record, &q, TRUE, TRUE, TRUE);
      IoSetNextIrpStackLocation(q.irp);  // as the driver that holds it sees it
      KsAddIrpToCancelableQueue(&head, &lock, q.irp, KsListEntryTail, nullptr);
    }
  }
  void TearDown() override {
    for (auto& q : irps) IoFreeIrp(q.irp);
    KernelFixture::TearDown();
  }
  size_t Length() {
    size_t n = 0;
    // Walks the links without the lock, which is fine only while nothing else touches the queue.
    for (PLIST_ENTRY e = head.Flink; e != &head; e = e->Flink) ++n;
    return n;
  }

  LIST_ENTRY head;
  KSPIN_LOCK lock = 0;
  Queued irps[3];
};

TEST_F(KsQueue, RemovalTakesTheOldestAndCancelledOnesLeaveByThemselves) {
  EXPECT_EQ(KsRemoveIrpFromCancelableQueue(&head, &lock, KsListEntryHead, KsAcquireOnly), irps[0].irp);
  EXPECT_EQ(Length(), 3u);  // only looked at
  EXPECT_EQ(KsRemoveIrpFromCancelableQueue(&head, &lock, KsListEntryTail, KsAcquireOnly), irps[2].irp);
  // A cancelled request completes with STATUS_CANCELLED and leaves the queue.
  EXPECT_TRUE(IoCancelIrp(irps[0].irp));
  EXPECT_TRUE(irps[0].completed);
  EXPECT_EQ(irps[0].status, STATUS_CANCELLED);
  EXPECT_EQ(Length(), 2u);
  PIRP taken = KsRemoveIrpFromCancelableQueue(&head, &lock, KsListEntryHead, KsAcquireAndRemove);
  ASSERT_EQ(taken, irps[1].irp);
  EXPECT_EQ(Length(), 1u);
  // Taken off the queue, it is the driver's: cancelling it does nothing.
  EXPECT_FALSE(IoCancelIrp(taken));
  EXPECT_FALSE(irps[1].completed);
  taken->IoStatus.Status = STATUS_SUCCESS;
  taken->IoStatus.Information = 0;
  KsCompletePendingRequest(taken);
  EXPECT_TRUE(irps[1].completed);
  EXPECT_EQ(irps[1].status, STATUS_SUCCESS);
  // Only the third IRP is still queued, so it alone is cancelled.
  KsCancelIo(&head, &lock);
  EXPECT_TRUE(irps[2].completed);
  EXPECT_EQ(irps[2].status, STATUS_CANCELLED);
  EXPECT_EQ(Length(), 0u);
  EXPECT_EQ(KsRemoveIrpFromCancelableQueue(&head, &lock, KsListEntryHead, KsAcquireAndRemove), nullptr);
}

TEST_F(KsQueue, SpecificRemovalAndARequestCancelledBeforeItIsQueued) {
  KsRemoveSpecificIrpFromCancelableQueue(irps[1].irp);
  EXPECT_EQ(Length(), 2u);
  IoSetCancelRoutine(irps[1].irp, nullptr);
  irps[1].irp->Cancel = TRUE;  // cancelled while no routine was set
  // The add notices the cancel flag and completes the IRP itself, so the length stays at 2.
  KsAddIrpToCancelableQueue(&head, &lock, irps[1].irp, KsListEntryHead, nullptr);
  EXPECT_TRUE(irps[1].completed);
  EXPECT_EQ(irps[1].status, STATUS_CANCELLED);
  EXPECT_EQ(Length(), 2u);
  KsCancelIo(&head, &lock);
  EXPECT_EQ(Length(), 0u);
}

}  // namespace
